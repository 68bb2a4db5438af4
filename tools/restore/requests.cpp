// What veldar-restore says when it asks for a diskette.
#include "requests.h"

std::string diskette_request_text(const std::string& number, char letter) {
    return "Insert diskette " + number + " of the set in drive " + std::string(1, letter) +
           ": and press Enter (Ctrl+C stops).\n";
}
