// Knowing the prompts of veldar and veldar-restore by their own words: the
// texts come from the command's message catalogue and the restore's request,
// rendered with the same inserts the programs put in them.
#ifndef VELDAR_TOOLS_CHANGER_PROMPTS_H
#define VELDAR_TOOLS_CHANGER_PROMPTS_H

#include <cstddef>
#include <string>

// What the end of the child's console output asks for.
enum PromptKind {
    PROMPT_NONE = 0,     // no prompt waits for a reply
    PROMPT_NEXT_TARGET,  // veldar: the next target diskette (1687 and the erase warning 1681)
    PROMPT_LAST_TARGET,  // veldar /A: the last diskette of the set (1689)
    PROMPT_SET_DISK,     // veldar-restore: diskette N of the set
    PROMPT_OTHER,        // a prompt that waits for a reply the changer never gives
};

struct Prompt {
    PromptKind kind;  // PROMPT_NONE when the output ends in no prompt
    unsigned disk;    // the disk asked for (PROMPT_NEXT_TARGET, PROMPT_SET_DISK); 0 otherwise
};

// Sets the prompts up for the bay's drive letter. The platform must be
// started and the command's bound messages handed to it. False with *why
// when a text the changer must know cannot be retrieved.
bool prepare_prompts(char bay_letter, std::string* why);

// The prompt that the console output ends with. A prompt for a drive other
// than the bay's, a reply-awaiting message of the command that asks for
// anything else, or a request whose number is not shown as the program
// shows it, is PROMPT_OTHER.
Prompt prompt_at_end(const std::string& output);

#endif
