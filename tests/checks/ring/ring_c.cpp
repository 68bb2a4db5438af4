// One link of a ring of three objects for the link check's own test: this
// one defines ring_c and calls ring_a, and the last calls the first.
int ring_a(int depth);

int ring_c(int depth) {
    return depth <= 0 ? 0 : ring_a(depth - 1) + 1;
}
