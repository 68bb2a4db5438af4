// The stack of media in the media folder and the bay they are put in.
#ifndef VELDAR_TOOLS_CHANGER_MEDIA_H
#define VELDAR_TOOLS_CHANGER_MEDIA_H

#include <string>

// What the media are, and where.
struct Stack {
    std::string folder;  // the media folder, absolute
    bool folders;        // each medium a folder DIR/disk-NNN, else an image DIR/disk-NNN.img
    unsigned size_kb;    // size of a blank image the changer makes
};

// Host path of medium number n: DIR/disk-NNN.img, or DIR/disk-NNN.
std::string medium_path(const Stack& stack, unsigned n);
// True when something stands at the medium's path (of whatever kind).
bool medium_present(const std::string& path);
// Makes medium number n blank where nothing stands: an empty folder, or an
// image of size_kb kilobytes holding nothing but zeros, which no formatter
// has touched yet. Never replaces what is there. False with *why.
bool make_blank_medium(const Stack& stack, unsigned n, std::string* why);
// The highest number of a medium of the stack's kind in its folder, 0 for none.
unsigned last_medium(const Stack& stack);

// Claims the stack for this run, for as long as the changer lives: a run
// that writes (a backup) claims it alone, one that only reads (a restore)
// beside other readers. A stack that another changer holds against the
// claim, or that cannot be claimed, is refused with *why naming it
// (display: the folder as the user gave it). The claim is a kernel lock on
// the folder itself, on a descriptor the program and the hook do not
// inherit, so it ends with the changer however it ends.
bool claim_stack(const Stack& stack, bool writing, const std::string& display, std::string* why);

// Whether bay may be used: absent (the changer makes the link) or a
// symbolic link; anything else is refused with *why, since re-pointing it
// would replace what is there.
bool bay_usable(const std::string& bay, std::string* why);
// What the bay leads to now (the link's target), "" when it is empty.
std::string bay_medium(const std::string& bay);
// Puts the medium at path in the bay: the link is replaced in one step,
// so the drive never sees half a change. False with *why.
bool insert_medium(const std::string& bay, const std::string& path, std::string* why);
// Empties the bay (removes its link). False with *why.
bool eject_medium(const std::string& bay, std::string* why);

#endif
