// The source argument and the depth-first directory walk.
#ifndef VELDAR_SOURCE_WALK_H
#define VELDAR_SOURCE_WALK_H

// saved_source_dir = "\" and the source drive's current directory.
void save_source_dir();
// Fills source_canonical, source_dir and file_pattern; may end the run (2, 3, 1001).
void resolve_source(const char* argument);
// Enters the source directory; with /S starts the directory list.
void prepare_walk();
// Sets all_files_pattern: /S and a pattern of "*" or "*.*".
void note_all_files_pattern();
// The first entry that passes the selection rules; entry_selected tells.
void find_first_selected();
// The next entry that passes the selection rules; entry_selected tells.
void find_next_selected();
// The same in two steps, so that a caller can act before the walk leaves the
// current directory: the next entry of this directory (dir_search_done when
// it has none left), then, only after that, the next of the rest of the walk.
void find_next_selected_here();
void find_next_selected_beyond();
// The current directory's record has been written: it is no longer due,
// and the directory is no longer one the walk left without files.
void note_dir_record_written();
// The current directory's record has been closed with its count: the
// directory is no longer one the walk left without files.
void note_dir_record_closed();
// Returns the source drive to saved_source_dir; a failure is shown, not fatal.
void restore_saved_source_dir();

#endif
