// A room's link probe: every object of one room's library, linked with
// nothing but the rooms below it. It is built, never run; a call from the
// room to a room above it or beside it leaves a symbol undefined, and the
// build stops there.
int main() {
    return 0;
}
