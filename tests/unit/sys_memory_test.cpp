// Memory segments: selectors, contents across resizes, stable addresses,
// freeing, and a failure injected by the fault plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "sys/machine/machine.h"
#include "sys_test_machine.h"

namespace {

// One platform state serves the whole file, so each Machine binds it anew. Tests read last_result
// straight after a call, because a later call can overwrite it.
SysState state;

// A scratch machine bound to this file's platform state.
struct Machine : ScratchMachine {
    // The leading :: is needed: ScratchMachine has a member called state, and the bare name would
    // find that one instead of the object above.
    explicit Machine(const std::string& profile) : ScratchMachine(profile, &::state) {}
};

// The framework builds a new fixture object for each test, so each starts on its own machine, with
// a profile that plans no faults.
class SegmentTest : public ::testing::Test {
protected:
    Machine machine{"[machine]\n"};
};

// All four segments are held at once, so a selector given out twice shows up as a failed insert
// into the set. Freeing inside the loop would weaken that check.
TEST_F(SegmentTest, SelectorsAreDistinctNonZeroAndZeroFilled) {
    std::set<uint16_t> seen;
    uint16_t sels[4];
    for (uint16_t& sel : sels) {
        sel = sys_alloc_segment(300, 0);
        ASSERT_EQ(state.last_result, NO_ERROR);
        ASSERT_NE(sel, 0);
        EXPECT_TRUE(seen.insert(sel).second) << "selector handed out twice: " << sel;
        uint8_t* p = sys_segment_address(sel);
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 300; i++) ASSERT_EQ(p[i], 0) << "byte " << i;
    }
    for (uint16_t sel : sels) sys_free_segment(sel);
}

TEST_F(SegmentTest, ResizeKeepsContentsAndAddress) {
    // size before, size after, bytes that must survive
    struct Row {
        const char* name;
        uint16_t from;
        uint16_t to;
    } rows[] = {
        {"grow by 256 as the message buffer does", 256, 512},
        {"grow to the largest size", 1000, 65535},
        {"shrink", 4096, 100},
        {"same size", 77, 77},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint16_t sel = sys_alloc_segment(row.from, 0);
        ASSERT_EQ(state.last_result, NO_ERROR);
        uint8_t* before = sys_segment_address(sel);
        // The pattern runs 1, 8, 15 and so on and repeats after 256 bytes, so contents moved by a
        // few bytes would not match.
        for (uint32_t i = 0; i < row.from; i++) before[i] = uint8_t(i * 7 + 1);
        sys_realloc_segment(row.to, sel);
        ASSERT_EQ(state.last_result, NO_ERROR);
        uint8_t* after = sys_segment_address(sel);
        EXPECT_EQ(after, before);
        // The smaller size bounds what must survive. Growing 256 to 512 keeps bytes 0 to 255 and
        // expects zeros from 256 to 511; shrinking 4096 to 100 checks 100 bytes and leaves the
        // second loop empty.
        uint32_t kept = row.from < row.to ? row.from : row.to;
        for (uint32_t i = 0; i < kept; i++) ASSERT_EQ(after[i], uint8_t(i * 7 + 1)) << "byte " << i;
        for (uint32_t i = kept; i < row.to; i++) ASSERT_EQ(after[i], 0) << "grown byte " << i;
        sys_free_segment(sel);
    }
}

TEST_F(SegmentTest, BytesGivenUpByAShrinkComeBackZero) {
    uint16_t sel = sys_alloc_segment(1024, 0);
    uint8_t* p = sys_segment_address(sel);
    // A non-zero fill makes any byte left over from before the shrink visible. The pointer is
    // fetched once and used after both resizes, which relies on the address staying put.
    memset(p, 0xAB, 1024);
    sys_realloc_segment(16, sel);
    sys_realloc_segment(1024, sel);
    ASSERT_EQ(state.last_result, NO_ERROR);
    for (int i = 0; i < 16; i++) ASSERT_EQ(p[i], 0xAB);
    for (int i = 16; i < 1024; i++) ASSERT_EQ(p[i], 0) << "byte " << i;
    sys_free_segment(sel);
}

TEST_F(SegmentTest, SizeZeroIsAFullSixtyFourKilobytes) {
    uint16_t sel = sys_alloc_segment(0, 0);
    ASSERT_EQ(state.last_result, NO_ERROR);
    uint8_t* p = sys_segment_address(sel);
    p[0] = 1;
    // Index 65535 is the last byte of 65536, a size that 16 bits cannot hold, which is why 0
    // stands for it.
    p[65535] = 2;
    EXPECT_EQ(p[65535], 2);
    sys_free_segment(sel);
}

TEST_F(SegmentTest, FreeingAndStaleSelectors) {
    uint16_t sel = sys_alloc_segment(64, 0);
    sys_free_segment(sel);
    EXPECT_EQ(state.last_result, NO_ERROR);
    EXPECT_EQ(sys_segment_address(sel), nullptr);

    // operation on a selector, expected result
    struct Row {
        const char* name;
        // A plain function pointer takes lambdas without captures, so the selector travels in the
        // row instead of being captured.
        void (*op)(uint16_t);
        uint16_t selector;
        uint16_t result;
    } rows[] = {
        {"free 0 is harmless", [](uint16_t s) { sys_free_segment(s); }, 0, NO_ERROR},
        {"free twice", [](uint16_t s) { sys_free_segment(s); }, sel, ERROR_ACCESS_DENIED},
        {"resize a freed selector", [](uint16_t s) { sys_realloc_segment(100, s); }, sel, ERROR_ACCESS_DENIED},
        {"resize 0", [](uint16_t s) { sys_realloc_segment(100, s); }, 0, ERROR_ACCESS_DENIED},
    };
    // Selector 0 is treated differently by the two calls: freeing it succeeds, resizing it is
    // refused like a freed selector.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.op(row.selector);
        EXPECT_EQ(state.last_result, row.result);
    }
    EXPECT_EQ(sys_segment_address(0), nullptr);

    // A freed selector is not the next one handed out, so a stale copy of it
    // finds nothing instead of someone else's block.
    uint16_t next = sys_alloc_segment(64, 0);
    EXPECT_NE(next, sel);
    EXPECT_EQ(sys_segment_address(sel), nullptr);
    sys_free_segment(next);
}

TEST(SegmentFaultTest, FaultPlanFailsTheChosenAllocation) {
    // The plan hits the second allocation alone. The third must succeed again, which shows that
    // the failure does not last.
    Machine machine("[machine]\n[faults]\nfail = alloc_segment * 2 8\n");
    uint16_t first = sys_alloc_segment(10, 0);
    EXPECT_EQ(state.last_result, NO_ERROR);
    uint16_t second = sys_alloc_segment(10, 0);
    EXPECT_EQ(state.last_result, ERROR_NOT_ENOUGH_MEMORY);
    // A failed allocation gives selector 0, so there is nothing to free for it below.
    EXPECT_EQ(second, 0);
    uint16_t third = sys_alloc_segment(10, 0);
    EXPECT_EQ(state.last_result, NO_ERROR);
    EXPECT_NE(third, 0);
    sys_free_segment(first);
    sys_free_segment(third);
}

}  // namespace
