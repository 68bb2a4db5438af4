// One link of a ring of three objects for the link check's own test: this
// one defines ring_a and calls ring_b, and the last calls the first.
int ring_b(int depth);

int ring_a(int depth) {
    return depth <= 0 ? 0 : ring_b(depth - 1) + 1;
}
