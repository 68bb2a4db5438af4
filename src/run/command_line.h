// Command line and drive validation.
#ifndef VELDAR_RUN_COMMAND_LINE_H
#define VELDAR_RUN_COMMAND_LINE_H

// Validates arguments 1 and 2; sets source_drive, target_drive, restore_default_drive.
void check_drive_arguments(int argc, char** argv);
// Sets switch_arg_count and rewrites the date of a "/D:" switch so that it
// survives the splitter; may join three arguments into one and move the rest down.
void prescan_date_switch(int argc, char** argv);
// Walks arguments 2 .. switch_arg_count - 1 and applies each switch.
void parse_switches(char** argv);
// Splits one argument into pieces that each begin with '/', applying each.
void split_glued_switches(char* text);
// Applies one switch piece; an unknown or repeated switch ends the run (1001).
void apply_switch(char* piece);
// Sets source_removable and target_removable; /F on a fixed target ends the run (1678).
void probe_removable_drives();

#endif
