// RunState: the single program-wide state record of the command, one
// sub-record per room that owns it (rs.opt, rs.walk, rs.copy, ...). Every
// room reads the fields it needs directly and writes those of its own room;
// a room that needs another's field changed calls that room. The owner of
// each sub-record is the folder its heading below names. The platform's own
// fields come first (SysState: last_result, restore_default_drive). A field
// starts at 0 unless its declaration gives another start value. No room
// keeps run state of its own outside it, so reset_run_state() starts every
// run afresh.
#ifndef VELDAR_CORE_RUN_STATE_H
#define VELDAR_CORE_RUN_STATE_H

#include <cstdint>
#include <string>

#include "sys/sys.h"

// Size of each of the four buffer segments (not 65536).
constexpr uint16_t BUFFER_SIZE = 65535;
// The message file every retrieval names.
constexpr const char MESSAGE_FILE_NAME[] = "RUV001.MSG";
// The command's name as messages insert it.
constexpr const char COMMAND_NAME[] = "VELDAR";

// One directory the walk has found and not yet left (only with /S).
struct DirListEntry {
    DirListEntry* next;  // the directory visited after this one; nullptr at the end
    uint16_t segment;    // memory segment that holds this block, freed when the walk moves past it
    char path[1];        // "\" or "\A\B", NUL-terminated; the block is allocated to fit
};

// --- the way out (src/core) ---
struct EndingRecord {
    uint16_t exit_code;                    // process exit code: 0, 1, 2, 3, 4 or 6
    void (*fatal_error)(uint16_t number);  // the run's fatal error, registered at its start; none: end with 4
    void (*clean_up_and_exit)();           // the run's clean-up, registered at its start; none: end at once
};

// --- run sequence and termination (src/run) ---
struct RunRecord {
    uint16_t start_drive;         // default drive at start (1 = A)
    char target_root_pattern[6];  // "X:\*" for the target drive, searched by the medium test
    bool run_incomplete;          // a file the run found was not backed up
    bool clean_up_started;        // the clean-up has begun: Ctrl+C or Ctrl+Break changes nothing now
    int clean_up_step;            // the last clean-up step begun; entered again, the clean-up goes on after it
};

// --- command line and filters (src/run) ---
struct OptionRecord {
    char source_drive;                 // source drive letter 'A'..'Z'
    char target_drive[2];              // target drive letter and a NUL: also the %1 insert
    bool subdirs;                      // /S: walk the whole tree below the source directory
    bool append;                       // /A: add to the set already on the target
    bool modified_only;                // /M: only files whose archive bit is set
    bool format;                       // /F: the formatter's command line follows /F
    bool format_size_given;            // /F: was followed by a colon and a size
    char format_size_text[5];          // the size text after /F:, at most 4 characters
    bool log;                          // /L: log every copied file (until a log line falls short: log.stopped)
    bool time;                         // /T: only files written at or after after_time
    bool date;                         // /D: only files written on or after after_date
    uint16_t after_time;               // packed time of /T
    uint16_t after_date;               // packed date of /D
    uint16_t switch_arg_count;         // arguments the switch parser walks
    bool source_removable;             // source drive has removable media or was not ready
    bool target_removable;             // target is a diskette drive (or was not ready): diskette handling
    std::string joined_date_argument;  // a /D date given as three blank-separated arguments, joined
    char no_argument[1];               // "": what the argument places freed by that join point at
};

// --- country conventions (src/run, read by src/log) ---
struct CountryRecord {
    uint16_t date_format;     // 0 month-day-year, 1 day-month-year, 2 year-month-day
    char date_separator[2];   // country date separator; a blank or '/' is stored as '-'
    char time_separator[2];   // country time separator
    bool date_sep_was_space;  // the country date separator was a blank
    bool date_sep_was_slash;  // the country date separator was '/'
};

// --- messages and replies (src/msg) ---
struct MessageRecord {
    char* buffer;                      // where retrieved texts are placed
    uint16_t buffer_seg;               // segment behind buffer; 0 when the fixed buffer is in use
    uint16_t buffer_size = 256;        // capacity of buffer; grows by 256
    bool buffer_growable = true;       // false when the fixed buffer is in use
    uint16_t length;                   // length of the last retrieved text
    const char* inserts[9];            // insert texts for %1 .. %9
    char fixed_buffer[256];            // used when no segment can be had for the message buffer
    bool first_use = true;             // the first display still has to set up buffer and reply letters
    char reply_letters[5];             // letters for Yes, No, Abort, Retry, Ignore (from message 0)
    char crlf_text[2] = {'\r', '\n'};  // CR LF, written by pseudo-message 106
    char disk_number_text[4];          // disk sequence number as three digits and a NUL
    char source_drive_text[2];         // the source drive letter as the insert of message 1686
    char reply_line[263];              // the reply as read, CR LF included, NUL-terminated
    uint16_t reply_length;             // bytes in reply_line, CR LF included
    alignas(4) KeyRecord key_record;   // last key read in keyboard mode
};

// --- double-byte text tables (src/msg) ---
struct TextRecord {
    bool tables_loaded;            // the tables below are built
    uint8_t dbcs_ranges[10];       // lead-byte ranges: (first, last) pairs ending at a 0 first byte
    uint8_t lead_byte_table[128];  // entry b-0x80 is 1 when byte b is a lead byte
    uint8_t upper_table[256];      // upper-case form of every byte
};

// --- source argument, walk and selection (src/source) ---
struct WalkRecord {
    char source_canonical[282];          // canonical full name of the source, "\*" appended for a directory
    char file_pattern[260];              // the pattern searched in every visited directory
    char source_dir[282];                // directory being visited: "X:\" or "X:\A\B"
    char saved_source_dir[280];          // "\" and the source drive's current directory at start
    bool restore_source_dir;             // clean-up returns the source drive to saved_source_dir
    DirListEntry* dir_current;           // directory-list entry being visited (/S)
    DirListEntry* dir_insert_after;      // entry after which the next subdirectory found goes
    uint16_t file_search_handle;         // open file search of the current directory
    alignas(4) FoundEntry found_entry;   // entry last returned by a file search
    alignas(4) FoundEntry subdir_entry;  // entry last returned by the subdirectory search, apart from found_entry
    bool first_search = true;            // the first search of the run is still in its first pass
    bool no_subdirs;                     // the directory last listed had no subdirectories
    bool all_files_pattern;              // /S and the pattern is "*" or "*.*"
    bool entry_found;                    // the last search step produced an entry
    bool dir_record_due = true;          // the current directory's record is still to be written
    bool no_file_found_in_dir = true;    // no file found yet in the current directory: an entry now is the directory
    bool entry_is_empty_dir;             // the search delivered the current directory itself, having no matches
    bool left_dir_without_files;         // the walk moved on from a directory in which no file was found
    bool entry_selected;                 // the current entry passed the selection rules
    bool dir_search_done;                // the current directory's search has no entries left
    bool dir_left_out;                   // a directory of the tree could not be entered and was left out
};

// --- archive set records (src/archive/records.cpp, append.cpp) ---
struct RecordsRecord {
    uint32_t dir_record_offset;       // offset of the DirectoryRecord being or last written
    uint32_t last_dir_record_offset;  // offset of the last DirectoryRecord completely written
    uint32_t file_record_offset;      // offset of the current FileRecord
    uint16_t dir_file_count;          // FileRecords counted under the current DirectoryRecord on this disk
    uint8_t file_part_number;         // part number of the current file (1 on its first disk)
    uint32_t file_ea_offset;          // data-file offset of the current file's list; 0 for none
    bool dir_record_on_disk;          // this run has written a DirectoryRecord on the current disk
    bool file_record_on_disk;         // a FileRecord of the current entry stands on the current disk
    uint32_t old_chain_end;           // /A: offset of the old last disk's last DirectoryRecord
};

// --- target disks (src/archive/target_disks.cpp) ---
struct DiskRecord {
    uint16_t data_handle;          // data file of the current disk
    bool data_file_open;           // data_handle is open
    uint16_t control_handle;       // control file of the current disk
    bool control_file_open;        // control_handle is open
    uint32_t data_file_size;       // bytes written or reserved in the data file
    uint32_t control_file_size;    // bytes written to the control file
    uint8_t disk_index;            // disk sequence number of the current disk minus 1
    bool first_disk = true;        // the current disk is the first of the run
    bool disk_ended;               // the current disk has been ended
    bool disk_formatted_labelled;  // the formatter has labelled the current diskette
};

// --- copy engine and extended attributes (src/archive/copy_engine.cpp, eas.cpp) ---
struct CopyRecord {
    uint16_t buffer_seg_a;                  // first data buffer of the copy engine
    uint16_t buffer_seg_b;                  // second data buffer
    uint16_t current_buffer_seg;            // the data buffer the next read fills
    uint16_t dir_ea_seg;                    // receives a directory's extended-attribute list
    uint16_t file_ea_seg;                   // receives a file's extended-attribute list
    uint16_t buffer_size = BUFFER_SIZE;     // 65535: byte count of every source read
    uint16_t source_handle;                 // source file being copied
    bool source_open;                       // source_handle is open
    uint32_t disk_bytes_stored;             // bytes of the current file on the current disk
    uint32_t file_bytes_stored;             // bytes of the current file on all disks so far
    bool file_continues;                    // the current file was split; its rest follows on the next disk
    bool file_has_eas;                      // the current file has a list to store
    bool ea_write;                          // the data write being issued is a list (never split)
    bool file_list_on_disk;                 // the current file's list was written into the current disk's data file
    bool stored_file_pending;               // a file's last data write is issued, its count and archive bit still due
    bool stored_file_whole;                 // that file was stored as it was listed
    bool stored_file_archived;              // its search showed the archive bit set
    char stored_file_name[256];             // its bare name in the walk's current directory
    alignas(4) EaQueryBlock dir_ea_query;   // query block whose result is dir_ea_seg
    alignas(4) EaQueryBlock file_ea_query;  // query block whose result is file_ea_seg
};

// --- transfer operations (src/transfer) ---
struct TransferRecord {
    SysSem write_sem;                     // set while an asynchronous data-file write is outstanding
    uint16_t async_write_result;          // result the asynchronous write leaves on completion
    uint16_t async_write_count;           // byte count the asynchronous write leaves on completion
    uint16_t async_write_asked;           // byte count the outstanding asynchronous write was asked for
    bool write_outstanding;               // an asynchronous write was issued and no wait has yet seen it end
    bool target_write_pending_or_failed;  // a write to the target is being issued, or one failed: leave it alone
    bool failure_line_break;              // a failure path's line break is being written; its failure ends the run
};

// --- log (src/log) ---
struct LogRecord {
    uint16_t handle = 0xFFFF;  // open log file; 0xFFFF until first opened
    char path[560];            // log file path; absolute after the first opening
    bool on_target;            // the log lives on the target drive
    bool file_open;            // handle is open
    char dir[282];             // directory of the log file, the form of source_dir
    char name[260];            // file-name part of the log path
    bool stopped;              // a log line fell short: nothing more is written to the log, on any disk
    bool heading_due;          // the log lives on the target and this opening of it has no heading yet
};

struct RunState : SysState {
    EndingRecord ending;
    RunRecord run;
    OptionRecord opt;
    CountryRecord country;
    MessageRecord msg;
    TextRecord text;
    WalkRecord walk;
    RecordsRecord records;
    DiskRecord disk;
    CopyRecord copy;
    TransferRecord transfer;
    LogRecord log;
};

// The one instance (src/core/run_state.cpp).
extern RunState rs;

// Sets every field of rs to its start value, the registered way out included:
// a run registers its own again at its start.
void reset_run_state();

#endif
