// The numbers of the messages the command shows. A platform result code
// shown as a message keeps its own number (19, 21, ...).
#ifndef VELDAR_CORE_MESSAGE_NUMBERS_H
#define VELDAR_CORE_MESSAGE_NUMBERS_H

#include <cstdint>

enum : uint16_t {
    MSG_FILE_NOT_FOUND = 2,                    // "The system cannot find the file specified."
    MSG_PATH_NOT_FOUND = 3,                    // "The system cannot find the path specified."
    MSG_NO_STORAGE = 8,                        // "There is not enough storage available to ..."
    MSG_INVALID_DRIVE = 15,                    // "The system cannot find the drive specified."
    MSG_WRITE_PROTECTED = 19,                  // "The drive is currently write-protected."
    MSG_NOT_READY = 21,                        // "The drive is not ready."
    MSG_SHARING_VIOLATION = 32,                // "The process cannot access the file because ..."
    MSG_NEW_LINE = 106,                        // pseudo-message: a bare line break on standard output
    MSG_INCORRECT_PARAMETER = 1001,            // an invalid switch or a reserved device name
    MSG_BAD_DATE = 1036,                       // "The system cannot accept the date entered."
    MSG_BAD_TIME = 1044,                       // "The system cannot accept the time entered."
    MSG_UNC_PATH = 1069,                       // "UNC path names are not supported by this command."
    MSG_WRONG_VERSION = 1210,                  // "... incorrect version of the operating system."
    MSG_INTERRUPTED = 1390,                    // "The program ended prior to completion."
    MSG_LOG_FELL_SHORT = 1664,                 // a log line could not be written in full
    MSG_NO_SOURCE = 1667,                      // "No source drive was specified."
    MSG_NO_TARGET = 1668,                      // "No target drive was specified."
    MSG_OLD_FORMAT_CANNOT_APPEND = 1669,       // "The target disk cannot be used to append files ..."
    MSG_SAME_DRIVES = 1671,                    // "The source and target drives entered are the same."
    MSG_NO_FORMATTER = 1676,                   // "The system cannot find the FORMAT utility."
    MSG_CANNOT_OPEN_LOG = 1677,                // "The system cannot open the logfile."
    MSG_CANNOT_FORMAT = 1678,                  // "The VELDAR command cannot format drive %1."
    MSG_LAST_DISKETTE_NOT_INSERTED = 1679,     // "The last veldar target diskette was not inserted."
    MSG_LOGGING_TO = 1680,                     // "The VELDAR command is logging to file %1."
    MSG_ROOT_WILL_BE_ERASED = 1681,            // "WARNING!  The files in root directory ..."
    MSG_VELDAR_DIR_WILL_BE_ERASED = 1682,      // "Warning!  The files in the \VELDAR directory ..."
    MSG_BACKING_UP_TO = 1683,                  // "The files are being backed up to drive %1."
    MSG_DISKETTE_NUMBER = 1684,                // "Diskette number %1"
    MSG_NO_FILES = 1685,                       // "The system cannot find any files to back up."
    MSG_INSERT_SOURCE_DISKETTE = 1686,         // "Insert a veldar source diskette in %1:"
    MSG_INSERT_DISKETTE = 1687,                // "Insert veldar diskette %1 in drive %2:"
    MSG_CANNOT_BACK_UP_NOW = 1688,             // "The file cannot be backed up at this time."
    MSG_INSERT_LAST_DISKETTE = 1689,           // "Insert the last veldar diskette in drive %1:"
    MSG_TARGET_CANNOT_BE_USED = 1690,          // "The target disk cannot be used to back up files."
    MSG_LAST_FILE_NOT_BACKED_UP = 1691,        // "The last file was not backed up because ... full."
    MSG_TARGET_HARD_DISK_FULL = 1692,          // "Target hard disk %1: is full."
    MSG_LAST_DISK_NOT_FINISHED = 1693,         // "The last target disk was not finished: ..."
    MSG_UNEXPECTED_END_OF_INPUT = 2056,        // "Error %1 encountered an unexpected end of file ..."
    MSG_LAST_FILE_SHOWN_NOT_BACKED_UP = 2093,  // "The last file shown was not backed up."
    MSG_DISK_READ_ERROR = 2094,                // "Disk read error, program ended."
    MSG_DISK_WRITE_ERROR = 2095,               // "Disk write error, program ended."
};

#endif
