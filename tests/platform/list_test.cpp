// String lists: the block arithmetic, growth, the sorted modes and the
// refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "list_support.h"
#include "platform.h"
#include "test_support.h"

namespace {

// The header is four ints and then two pointers, pStrTop at offset 16 and pEmpty at 24, as the
// next test asserts.
constexpr int kHeader = 32;  // four ints and two pointers
constexpr int kPtr = static_cast<int>(sizeof(char *));

// The invariants every list keeps, whatever was done to it.
void ExpectConsistent(const List &l) {
    // Item pointers grow up from the header and strings grow down from the block's end. cbFree is
    // the gap between them, and the block's last byte, pEmpty, is a '\0' that filler items point
    // at.
    const char *itemsEnd = reinterpret_cast<const char *>(&l->items[l->nItem]);
    EXPECT_EQ(l->cbFree, l->pStrTop - itemsEnd);
    EXPECT_EQ(l->pEmpty, l.End() - 1);
    EXPECT_EQ(*l->pEmpty, '\0');
    for (int i = 0; i < l->nItem; i++) {
        EXPECT_GE(l->items[i], l->pStrTop) << i;
        EXPECT_LE(l->items[i], l->pEmpty) << i;
    }
}

TEST(StrList, HeaderIsTheLayoutOfTheBlock) {
    EXPECT_EQ(VLIBC_LIST_HEADER_SIZE, kHeader);
    EXPECT_EQ(offsetof(StrList, pStrTop), 16u);
    EXPECT_EQ(offsetof(StrList, pEmpty), 24u);
}

// Any request below 512, INT_MIN included, becomes 512; larger requests such as 1000 are kept
// exactly. Only the header is used at first, so cbFree is size minus 32.
TEST(StrList, AllocTakesAtLeast512Bytes) {
    struct Case {
        int asked, size;
    } const cases[] = {{0, 512}, {-5, 512}, {INT_MIN, 512}, {511, 512}, {512, 512}, {1000, 1000}};
    for (const Case &c : cases) {
        List l(c.asked);
        EXPECT_EQ(l->cbSize, c.size) << c.asked;
        EXPECT_EQ(l->nItem, 0);
        EXPECT_EQ(l->cbFree, c.size - kHeader);
        EXPECT_EQ(l->mode, VLIBC_LIST_UNSORTED);
        EXPECT_EQ(l->pStrTop, l.End());
        ExpectConsistent(l);
    }
}

// An addition costs one pointer plus the string plus its terminator. With 480 free bytes, a
// 471-byte string costs exactly 480 and leaves cbFree 0. A 472-byte string costs 481, so the block
// doubles and cbFree becomes 1024 - 32 - 8 - 472 - 1 = 511.
TEST(StrList, ExactFitStaysOneByteMoreDoubles) {
    const int free512 = 512 - kHeader;
    List exact;
    StrList *before = exact.get();
    ASSERT_EQ(exact.Add(std::string(free512 - kPtr - 1, 'e')), 0);
    EXPECT_EQ(exact.get(), before) << "no growth";
    EXPECT_EQ(exact->cbSize, 512);
    EXPECT_EQ(exact->cbFree, 0);
    ExpectConsistent(exact);

    List over;
    std::string s(free512 - kPtr, 'o');
    ASSERT_EQ(over.Add(s), 0);
    EXPECT_EQ(over->cbSize, 1024);
    EXPECT_EQ(over->cbFree, 1024 - kHeader - kPtr - static_cast<int>(s.size()) - 1);
    EXPECT_EQ(over.Items(), std::vector<std::string>{s});
    ExpectConsistent(over);

    // One doubling is not enough: 1024 holds 992 bytes, 2048 holds 2016.
    List twice;
    ASSERT_EQ(twice.Add(std::string(2000, 't')), 0);
    EXPECT_EQ(twice->cbSize, 2048);
    ExpectConsistent(twice);
}

TEST(StrList, StringsGrowDownFromTheEnd) {
    List l;
    l.Add("ab");
    l.Add("cde");
    // "ab" with its terminator takes the last 3 bytes and "cde" the 4 before them, so cbFree is
    // 512 - 32 - 16 - 7 = 457.
    EXPECT_EQ(l->items[0], l.End() - 3);
    EXPECT_EQ(l->items[1], l.End() - 7);
    EXPECT_EQ(l->pEmpty, l->items[0] + 2) << "pEmpty is the first string's terminator";
    EXPECT_EQ(l->cbFree, 512 - kHeader - 2 * kPtr - 7);
}

TEST(StrList, InsertBeyondTheEndMakesFillers) {
    List l;
    // On an empty list, inserting at 3 returns 3 and fills positions 0 to 2 with pointers to
    // pEmpty. That costs four pointers but only the 2 bytes of "x": 512 - 32 - 2 - 32 = 446.
    ASSERT_EQ(l.Insert(3, "x"), 3);
    EXPECT_EQ(l->nItem, 4);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"", "", "", "x"}));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(l->items[i], l->pEmpty) << i;
    }
    EXPECT_EQ(l->cbFree, 512 - kHeader - 2 - 4 * kPtr) << "n + 1 plus k + 1 pointers";
    ResetErr();
    // Fillers share pEmpty, so Find skips them without recording an error.
    EXPECT_EQ(VLIBCListFind(l.get(), ""), -1) << "fillers are never found";
    EXPECT_EQ(LastErr(), (ErrRecord{0, "(null)", 0}));
    EXPECT_EQ(VLIBCListFind(l.get(), "x"), 3);
    // Inside the list: one pointer, the rest moves up.
    ASSERT_EQ(l.Insert(1, "y"), 1);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"", "y", "", "", "x"}));
    ExpectConsistent(l);
}

// An added "" must get a pointer other than pEmpty, even when it is the first string, so that Find
// tells it from the fillers. That must stay true after growth by an addition and after
// VLIBCListExpand.
TEST(StrList, EmptyStringItemIsFoundAndSurvivesGrowth) {
    struct Case {
        const char *name;
        std::function<void(List &)> build;
        int at;  // where the empty item stands
    } const cases[] = {
        {"FirstString", [](List &l) { l.Add(""); }, 0},
        {"FirstStringBehindFillers", [](List &l) { l.Insert(2, ""); }, 2},
        {"FirstStringThenFillers",
         [](List &l) {
             l.Add("");
             l.Insert(4, "z");
         },
         0},
        {"AfterAnotherString",
         [](List &l) {
             l.Add("a");
             l.Insert(3, "");
         },
         3},
        {"AfterARemovedString",
         [](List &l) {
             l.Add("gone");
             VLIBCListRemove(l.get(), 0);
             l.Insert(1, "");
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        c.build(l);
        ExpectConsistent(l);
        EXPECT_NE(l->items[c.at], l->pEmpty) << "an item of its own, not a filler";
        EXPECT_EQ(VLIBCListFind(l.get(), ""), c.at);
        std::vector<std::string> items = l.Items();
        // Growth by an addition, and growth on its own.
        l.Add(std::string(600, 'g'));
        EXPECT_EQ(l->cbSize, 1024);
        EXPECT_EQ(VLIBCListFind(l.get(), ""), c.at);
        // The List is pointed at the returned block, so later calls and its destructor use that
        // block.
        StrList *grown = VLIBCListExpand(l.get());
        ASSERT_NE(grown, nullptr);
        *l.ref() = grown;
        ExpectConsistent(l);
        EXPECT_EQ(VLIBCListFind(l.get(), ""), c.at);
        items.push_back(std::string(600, 'g'));
        EXPECT_EQ(l.Items(), items);
        for (int i = 0; i < l->nItem; i++) {
            if (i != c.at && items[i].empty()) {
                EXPECT_EQ(l->items[i], l->pEmpty) << "filler " << i;
            }
        }
    }
}

TEST(StrList, RemoveGivesOnlyTheSlotBack) {
    List l;
    l.Add("one");
    l.Add("two");
    l.Add("three");
    const char *first = l->items[0];
    int freeBefore = l->cbFree;
    const char *top = l->pStrTop;
    // Removal returns the pointer to the removed string, whose bytes stay readable. Only its
    // pointer slot is given back, so cbFree rises by one pointer and pStrTop stays where it was.
    EXPECT_EQ(VLIBCListRemove(l.get(), 0), first);
    EXPECT_STREQ(first, "one") << "its bytes stay in the block";
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(l->cbFree, freeBefore + kPtr);
    EXPECT_EQ(l->pStrTop, top);
    EXPECT_STREQ(VLIBCListRemoveTail(l.get()), "three");
    EXPECT_STREQ(VLIBCListRemoveHead(l.get()), "two");
    EXPECT_EQ(l->nItem, 0);
    ExpectConsistent(l);
}

TEST(StrList, ClearKeepsSizeAndMode) {
    List l;
    l->mode = VLIBC_LIST_SORTED;
    l.Add(std::string(700, 'c'));
    l.Add("b");
    ASSERT_EQ(l->cbSize, 1024);
    // Clear resets the count, cbFree and pStrTop but keeps the grown size of 1024 and the sorted
    // mode. Null is accepted by both Clear and Free.
    VLIBCListClear(l.get());
    EXPECT_EQ(l->cbSize, 1024);
    EXPECT_EQ(l->mode, VLIBC_LIST_SORTED);
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->cbFree, 1024 - kHeader);
    EXPECT_EQ(l->pStrTop, l.End());
    ExpectConsistent(l);
    VLIBCListClear(nullptr);
    VLIBCListFree(nullptr);
}

// The 100-byte string is removed and two fillers stand at positions 1 and 2. Expand copies only
// live strings, in item order from the end: "alpha" sits at End() - 6, and 18 string bytes remain,
// so cbFree is 1024 - 32 - 40 - 18 = 934.
TEST(StrList, GrowthKeepsOrderModeAndFillersAndDropsRemovedBytes) {
    List l;
    l->mode = 7;  // behaves as unsorted, and is kept
    l.Add("alpha");
    l.Add(std::string(100, 'r'));
    l.Insert(4, "delta");
    l.Add("omega");
    VLIBCListRemove(l.get(), 1);
    std::vector<std::string> items = l.Items();
    ASSERT_EQ(items, (std::vector<std::string>{"alpha", "", "", "delta", "omega"}));
    StrList *grown = VLIBCListExpand(l.get());
    ASSERT_NE(grown, nullptr);
    *l.ref() = grown;
    EXPECT_EQ(l->cbSize, 1024);
    EXPECT_EQ(l->mode, 7);
    EXPECT_EQ(l.Items(), items);
    EXPECT_EQ(l->items[1], l->pEmpty);
    EXPECT_EQ(l->items[2], l->pEmpty);
    EXPECT_EQ(l.StringBytes(), 6 + 6 + 6) << "the removed string is not copied";
    EXPECT_EQ(l->cbFree, 1024 - kHeader - 5 * kPtr - 18);
    EXPECT_EQ(l->items[0], l.End() - 6) << "copied in item order from the end";
    ExpectConsistent(l);
}

TEST(StrList, ManyAdditionsKeepEverything) {
    List l;
    std::vector<std::string> want;
    // Each addition in unsorted mode returns its own index, and the repeated doublings end at
    // 65536 bytes.
    for (int i = 0; i < 3000; i++) {
        want.push_back(std::to_string(i * 7919));
        ASSERT_EQ(l.Add(want.back()), i);
    }
    EXPECT_EQ(l.Items(), want);
    EXPECT_EQ(l->cbSize, 65536);
    EXPECT_EQ(VLIBCListFind(l.get(), want[2999].c_str()), 2999);
    ExpectConsistent(l);
}

// Insertions that no block below 2 GiB can take fail before anything is
// allocated or written.
TEST(StrList, CostThatCannotFitFailsAndLeavesTheList) {
    // Inserting at idx needs idx + 1 pointers. At 0x0fffffff that is 0x10000000 pointers of 8
    // bytes, 2^31 bytes, more than any block smaller than 2 GiB can hold. The header must be
    // byte-for-byte unchanged and the block must stay the same.
    for (int idx : {INT_MAX, INT_MAX - 1, 0x10000000, 0x0fffffff}) {
        SCOPED_TRACE(idx);
        List l;
        l.Add("keep");
        StrList *before = l.get();
        StrList copy = *before;
        ResetErr();
        EXPECT_EQ(l.Insert(idx, "x"), -1);
        EXPECT_EQ(LastErr(), (ErrRecord{0x0200, "list_insert", 42}));
        EXPECT_EQ(l.get(), before);
        EXPECT_EQ(memcmp(&copy, before, sizeof(copy)), 0);
        EXPECT_EQ(l.Items(), std::vector<std::string>{"keep"});
    }
}

// A block past 1 GiB cannot double: growth fails, the list stays usable.
TEST(StrList, GrowthBeyond2GiBFails) {
    // Doubling 0x40000001 bytes would pass 2^31 - 1, so Expand refuses and the list stays usable.
    // An insertion at cbFree / kPtr + 1 needs more slots than are free, so only growth could take
    // it, and it fails with nItem and cbFree untouched.
    List l(0x40000001);
    ASSERT_EQ(l.Add("a"), 0);
    ResetErr();
    EXPECT_EQ(VLIBCListExpand(l.get()), nullptr);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0200, "list_expand", 15}));
    EXPECT_EQ(l.Items(), std::vector<std::string>{"a"});
    int cbFree = l->cbFree;
    ResetErr();
    // Just beyond what the block holds, so that only growth could take it.
    EXPECT_EQ(l.Insert(cbFree / kPtr + 1, "b"), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0x0200, "list_insert", 42}));
    EXPECT_EQ(l->nItem, 1);
    EXPECT_EQ(l->cbFree, cbFree);
}

// In sorted mode an addition returns its position in byte order, and "B" sorts before "a".
// Insert's index and AddHead's front are ignored. A duplicate may land on either side of its twin.
TEST(StrList, SortedModeKeepsByteOrder) {
    List l;
    l->mode = VLIBC_LIST_SORTED;
    EXPECT_EQ(l.Add("b"), 0);
    EXPECT_EQ(l.Add("c"), 1);
    EXPECT_EQ(l.Add("a"), 0);
    EXPECT_EQ(l.Insert(100, "d"), 3) << "position ignored, no fillers";
    EXPECT_EQ(VLIBCListAddHead(l.ref(), "B"), 0);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"B", "a", "b", "c", "d"}));
    int pos = l.Add("b");
    EXPECT_TRUE(pos == 2 || pos == 3) << pos;
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"B", "a", "b", "b", "c", "d"}));
    int found = VLIBCListFind(l.get(), "b");
    EXPECT_TRUE(found == 2 || found == 3) << found;
    ResetErr();
    EXPECT_EQ(VLIBCListFind(l.get(), "bb"), -1);
    EXPECT_EQ(VLIBCListFind(l.get(), ""), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0, "(null)", 0})) << "absence records nothing";
    ExpectConsistent(l);
}

// "C" falls between "b" and "e" whatever its case, and "É" sorts after "e". Find refuses caseless
// lists with a 0x0d00 record.
TEST(StrList, CaselessModeOrdersWithoutCase) {
    List l;
    l->mode = VLIBC_LIST_SORTED_CASELESS;
    for (const char *s : {"b", "C", "a", "É", "e"}) {
        EXPECT_GE(l.Add(s), 0) << s;
    }
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"a", "b", "C", "e", "É"}));
    int pos = l.Add("B");
    EXPECT_TRUE(pos == 1 || pos == 2) << pos;
    // Text that cannot be compared still goes in, at the lower bound reached
    // when the first comparison fails: the front.
    EXPECT_EQ(l.Add("\xff"), 0);
    EXPECT_EQ(l->nItem, 7);
    EXPECT_EQ(l.Items()[0], "\xff");
    ResetErr();
    EXPECT_EQ(VLIBCListFind(l.get(), "a"), -1) << "finding in a caseless list is refused";
    EXPECT_EQ(LastErr(), (ErrRecord{0x0d00, "list_find", 15}));
}

// A comparison that fails ends the search at the lower bound reached so far,
// not where the items on either side would put the string.
TEST(StrList, CaselessSearchStopsAtTheItemItCannotCompare) {
    struct Case {
        std::vector<std::string> items;
        const char *s;
        int pos;
    } const cases[] = {
        // The first comparison, with the middle item, fails.
        {{"a", "b", "\xff", "d", "e"}, "c", 0},
        // "c" moves the bound past itself, then the next middle item fails.
        {{"a", "b", "c", "d", "\xff", "f"}, "d5", 3},
    };
    // The items are added in unsorted mode so that "\xff" sits where it was put, and the mode is
    // switched afterwards. In the second case, middle "c" < "d5" moves the bound to 3, then middle
    // "\xff" fails, so the position is 3.
    for (const Case &c : cases) {
        List l;
        for (const std::string &item : c.items) {
            l.Add(item);
        }
        l->mode = VLIBC_LIST_SORTED_CASELESS;
        EXPECT_EQ(l.Add(c.s), c.pos) << c.s;
        std::vector<std::string> after = c.items;
        after.insert(after.begin() + c.pos, c.s);
        EXPECT_EQ(l.Items(), after) << c.s;
    }
}

TEST(StrList, BinarySearchGivesPositionOrComplement) {
    List l;
    l->mode = VLIBC_LIST_SORTED;
    // An empty range returns -1, which is ~0, the complement of insertion point 0.
    EXPECT_EQ(ListBinarySearch(l.get(), -1, 0, "x", 0), -1);
    for (const char *s : {"b", "d", "f"}) {
        l.Add(s);
    }
    struct Case {
        const char *s;
        int result;
    } const cases[] = {{"a", ~0}, {"b", 0}, {"c", ~1}, {"d", 1}, {"e", ~2}, {"f", 2}, {"g", ~3}};
    for (const Case &c : cases) {
        // A hit returns its index; a miss returns ~ the insertion point, for example "c" gives ~1.
        // The last argument, 0 or 1, gives the same answers here.
        EXPECT_EQ(ListBinarySearch(l.get(), 2, 0, c.s, 0), c.result) << c.s;
        EXPECT_EQ(ListBinarySearch(l.get(), 2, 0, c.s, 1), c.result) << c.s;
    }
}

TEST(StrList, Dump2StrJoinsWithTheSeparator) {
    List l;
    l.Add("a");
    l.Add("bc");
    char buf[16];
    for (int cb : {6, 16}) {
        memset(buf, 'x', sizeof(buf));
        // "a, bc" is 5 bytes and needs 6 with its terminator, so cb 6 succeeds and cb 5 fails. On
        // failure the buffer keeps "a" and nothing at or past cb is written.
        EXPECT_EQ(VLIBCListDump2Str(l.get(), ", ", buf, cb), 5) << cb;
        EXPECT_STREQ(buf, "a, bc");
    }
    memset(buf, 'x', sizeof(buf));
    ResetErr();
    EXPECT_EQ(VLIBCListDump2Str(l.get(), ", ", buf, 5), -1);
    EXPECT_EQ(LastErr(), (ErrRecord{0xbf00, "list_dump_2_str", 35}));
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(buf[5], 'x') << "only cb bytes are written";
    EXPECT_EQ(VLIBCListDump2Str(l.get(), "", buf, 4), 3);
    EXPECT_STREQ(buf, "abc");

    List empty;
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(VLIBCListDump2Str(empty.get(), ",", buf, 1), 0);
    EXPECT_STREQ(buf, "");

    List fillers;
    fillers.Insert(2, "x");
    // Fillers join as empty parts, so two fillers before "x" give "--x".
    EXPECT_EQ(VLIBCListDump2Str(fillers.get(), "-", buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "--x");
}

// Each refusal with its record.
TEST(StrList, RefusalsRecordTheirLine) {
    List l;
    List empty;
    l.Add("a");
    StrList *null = nullptr;
    struct Case {
        const char *name;
        std::function<bool()> call;  // true when the result is the failure value
        ErrRecord err;
    } const cases[] = {
        {"InsertNullRef",
         [] { return VLIBCListInsert(nullptr, 0, "s") == -1; },
         {0x0d00, "list_insert", 15}},
        {"InsertNullList",
         [&] { return VLIBCListInsert(&null, 0, "s") == -1; },
         {0x0d00, "list_insert", 15}},
        {"InsertNullString",
         [&] { return VLIBCListInsert(l.ref(), 0, nullptr) == -1; },
         {0x0d00, "list_insert", 15}},
        {"InsertNegative",
         [&] { return VLIBCListInsert(l.ref(), -1, "s") == -1; },
         {0x0d00, "list_insert", 15}},
        {"AddNullRef",
         [] { return VLIBCListAdd(nullptr, "s") == -1; },
         {0x0d00, "list_insert", 74}},
        {"AddNullString",
         [&] { return VLIBCListAdd(l.ref(), nullptr) == -1; },
         {0x0d00, "list_insert", 74}},
        {"AddHeadNullList",
         [&] { return VLIBCListAddHead(&null, "s") == -1; },
         {0x0d00, "list_insert", 85}},
        {"GetNull", [] { return VLIBCListGet(nullptr, 0) == nullptr; }, {0x0d00, "list_get", 9}},
        {"GetNegative",
         [&] { return VLIBCListGet(l.get(), -1) == nullptr; },
         {0x0d00, "list_get", 9}},
        {"GetAtCount",
         [&] { return VLIBCListGet(l.get(), 1) == nullptr; },
         {0x0d00, "list_get", 9}},
        {"RemoveFromEmpty",
         [&] { return VLIBCListRemove(empty.get(), 0) == nullptr; },
         {0x0d00, "list_remove", 13}},
        {"RemoveAtCount",
         [&] { return VLIBCListRemove(l.get(), 1) == nullptr; },
         {0x0d00, "list_remove", 13}},
        {"RemoveNull",
         [] { return VLIBCListRemove(nullptr, 0) == nullptr; },
         {0x0d00, "list_remove", 13}},
        {"RemoveHeadNull",
         [] { return VLIBCListRemoveHead(nullptr) == nullptr; },
         {0x0d00, "list_remove", 31}},
        {"RemoveHeadEmpty",
         [&] { return VLIBCListRemoveHead(empty.get()) == nullptr; },
         {0x0d00, "list_remove", 13}},
        {"RemoveTailNull",
         [] { return VLIBCListRemoveTail(nullptr) == nullptr; },
         {0x0d00, "list_remove", 41}},
        {"RemoveTailEmpty",
         [&] { return VLIBCListRemoveTail(empty.get()) == nullptr; },
         {0x0d00, "list_remove", 13}},
        {"FindNullList",
         [] { return VLIBCListFind(nullptr, "a") == -1; },
         {0x0d00, "list_find", 15}},
        {"FindNullString",
         [&] { return VLIBCListFind(l.get(), nullptr) == -1; },
         {0x0d00, "list_find", 15}},
    };
    // Every refusal records code 0x0d00 with its function's name. RemoveHead and RemoveTail on an
    // empty list report Remove's own record, and Add refusals are recorded under list_insert.
    for (const Case &c : cases) {
        ResetErr();
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(LastErr(), c.err) << c.name;
    }
    EXPECT_EQ(l.Items(), std::vector<std::string>{"a"});
    EXPECT_EQ(empty->nItem, 0);
}

// The parameter error of the join also goes to the system log.
TEST(StrList, Dump2StrParameterErrorIsLogged) {
    Sandbox sb;
    SandboxResult r = sb.RunFn([] {
        List l;
        char buf[4];
        int fails = 0;
        fails += VLIBCListDump2Str(nullptr, ",", buf, 4) == -1;
        fails += VLIBCListDump2Str(l.get(), nullptr, buf, 4) == -1;
        fails += VLIBCListDump2Str(l.get(), ",", nullptr, 4) == -1;
        fails += VLIBCListDump2Str(l.get(), ",", buf, 0) == -1;
        ErrRecord e = LastErr();
        // LastErr holds only the last refusal, the one for cb 0. Every one of the four calls is
        // also written to the system log.
        return fails == 4 && e == ErrRecord{0x0d00, "list_dump_2_str", 20} ? 0 : 1;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    EXPECT_EQ(r.Messages(), std::vector<std::string>(4, "list_dump_2_str:21 Parameter error"));
}

}  // namespace
