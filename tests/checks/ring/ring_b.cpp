// One link of a ring of three objects for the link check's own test: this
// one defines ring_b and calls ring_c, and the last calls the first.
int ring_c(int depth);

int ring_b(int depth) {
    return depth <= 0 ? 0 : ring_c(depth - 1) + 1;
}
