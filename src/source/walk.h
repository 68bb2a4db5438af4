// Source specification and the depth-first directory walk.
#ifndef VELDAR_SOURCE_WALK_H
#define VELDAR_SOURCE_WALK_H

void save_source_dir();
void resolve_source(const char* argument);
void prepare_walk();
void note_all_files_pattern();
void find_first_selected();
void find_next_selected();
void restore_saved_source_dir();
// sys_change_dir; on failure with a non-empty path shows "\n%s\n" and message 3.
void change_dir_reporting(const char* path);

#endif
