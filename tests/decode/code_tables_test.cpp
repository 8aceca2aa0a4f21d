// The code lists and the run lookup tables built from them.
#include <gtest/gtest.h>

#include <memory>

#include <map>
#include <string>
#include <vector>

#include "decode/code_tables.h"

namespace {

// One code list reduced to its code length in bits and its number of codes.
struct ListShape {
    int length;
    int count;
};

// The order and sizes of the lists: black 2..13, white 4..9, 11, 12, modes.
const std::vector<ListShape> kRunShapesWithEol = {
    {2, 2},  {3, 2},  {4, 2},  {5, 1},  {6, 2},  {7, 3},  {8, 2},  {9, 1},  {10, 5},  {11, 10},
    {12, 55}, {13, 20}, {4, 6}, {5, 6}, {6, 9}, {7, 12}, {8, 42}, {9, 16}, {11, 3}, {12, 11}};

// Element 0 of pCodes holds the number of codes; the codes themselves start at index 1, with their
// run values at the same index in pValues.
std::vector<ListShape> Shapes(const qm::CodeSet& set) {
    std::vector<ListShape> out;
    for (int i = 0; i < set.nLists; ++i) out.push_back({set.pLists[i].nLength, set.pLists[i].pCodes[0]});
    return out;
}

// EXPECT_EQ on two vectors needs this comparison for the elements, and PrintTo makes a mismatch
// readable.
bool operator==(const ListShape& a, const ListShape& b) { return a.length == b.length && a.count == b.count; }
void PrintTo(const ListShape& s, std::ostream* os) { *os << "{" << s.length << "," << s.count << "}"; }

TEST(CodeSets, ListOrderAndCounts) {
    std::vector<ListShape> mh = kRunShapesWithEol;
    EXPECT_EQ(Shapes(qm::g_mhCodes), mh);

    std::vector<ListShape> mr = kRunShapesWithEol;
    // The mode lists follow the run lists, again in order of code length.
    mr.insert(mr.end(), {{1, 1}, {3, 3}, {4, 1}, {6, 2}, {7, 2}, {12, 1}});
    EXPECT_EQ(Shapes(qm::g_mrCodes), mr);

    std::vector<ListShape> mmr = kRunShapesWithEol;
    // The 12 black lists come first, so index 10 is black with 12 bits and index 19 is the last
    // white list. Each loses one code, the end of line.
    mmr[10].count = 54;  // black 12 bits without end of line
    mmr[19].count = 10;  // white 12 bits without end of line
    mmr.insert(mmr.end(), {{1, 1}, {3, 3}, {4, 1}, {6, 2}, {7, 2}, {10, 1}, {12, 1}});
    EXPECT_EQ(Shapes(qm::g_mmrCodes), mmr);
}

// Every run length of T.4 has exactly one code per colour: 0..63 terminating,
// 64..2560 in steps of 64 make-up; the end-of-line code only where expected.
TEST(CodeSets, EveryRunLengthOnceForEachColour) {
    for (const qm::CodeSet* set : {&qm::g_mhCodes, &qm::g_mrCodes, &qm::g_mmrCodes}) {
        for (int colour = 0; colour < 2; ++colour) {
            // Counts how often each run length occurs over all code lengths of one colour. The
            // end-of-line code is stored as run -1.
            std::map<int, int> seen;
            for (int len = 1; len <= qm::kMaxCodeLength; ++len) {
                const qm::CodeList* list = colour ? set->apBlack[len] : set->apWhite[len];
                // A null entry means that this colour has no codes of that length.
                if (list == nullptr) continue;
                EXPECT_EQ(list->nLength, len);
                for (int i = 1; i <= list->pCodes[0]; ++i) ++seen[list->pValues[i]];
            }
            // 64 terminating and 40 make-up codes, plus the end of line where the set has one. The
            // size must be checked before the lines below, because seen[run] inserts any key that
            // is missing.
            EXPECT_EQ(seen.size(), 64u + 40u + (set == &qm::g_mmrCodes ? 0u : 1u));
            for (int run = 0; run < 64; ++run) EXPECT_EQ(seen[run], 1) << "run " << run;
            for (int run = 64; run <= 2560; run += 64) EXPECT_EQ(seen[run], 1) << "run " << run;
            EXPECT_EQ(seen[-1], set == &qm::g_mmrCodes ? 0 : 1);
        }
    }
}

// Writes the highest bit first and keeps leading zeros, so code 3 with length 4 becomes "0011".
// Without them, codes of different lengths could not be compared as prefixes.
std::string Bits(int code, int length) {
    std::string s;
    for (int i = length - 1; i >= 0; --i) s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

// No code of one colour (or of the mode set) is a prefix of another.
TEST(CodeSets, CodesArePrefixFree) {
    struct Group {
        const char* name;
        const qm::CodeList* const* lists;
    };
    for (const qm::CodeSet* set : {&qm::g_mhCodes, &qm::g_mrCodes, &qm::g_mmrCodes}) {
        // White, black and mode codes are checked separately, because the same bits may stand for
        // different things in two groups.
        for (const Group& g : {Group{"white", set->apWhite}, Group{"black", set->apBlack},
                               Group{"mode", set->apMode}}) {
            std::vector<std::string> codes;
            for (int len = 1; len <= qm::kMaxCodeLength; ++len) {
                if (g.lists[len] == nullptr) continue;
                for (int i = 1; i <= g.lists[len]->pCodes[0]; ++i)
                    codes.push_back(Bits(g.lists[len]->pCodes[i], len));
            }
            for (std::size_t a = 0; a < codes.size(); ++a)
                for (std::size_t b = 0; b < codes.size(); ++b)
                    if (a != b) {
                        // rfind with position 0 returns 0 exactly when codes[b] starts with
                        // codes[a]. Two equal codes at different positions fail as well.
                        EXPECT_NE(codes[b].rfind(codes[a], 0), 0u) << g.name << " " << codes[a] << " " << codes[b];
                    }
        }
    }
}

// The shared tables of a code set (the one-dimensional set or the T.6 set).
const qm::RunLookupTables& Tables(const qm::CodeSet& set) {
    // The set is recognised by its address, so a copy of g_mhCodes would get the T.6 tables.
    return &set == &qm::g_mhCodes ? qm::MhLookup() : qm::MmrLookup();
}

// The index is a 1 bit followed by the bits of the code. White 0111 becomes binary 10111, which is
// 23, and black 11 becomes 111, which is 7. The leading 1 keeps codes apart that differ only in
// leading zeros: 0011 is 19, not 7.
struct LookupCase {
    const char* name;
    const qm::CodeSet* set;
    bool black;
    int index;
    int valid;
    int run;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LookupTable : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupTable, Entry) {
    const LookupCase& c = GetParam();
    const qm::RunLookupTables& t = Tables(*c.set);
    const qm::RunLookup& e = c.black ? t.aBlack[c.index] : t.aWhite[c.index];
    EXPECT_EQ(e.bValid != 0, c.valid != 0);
    // The run of an empty entry carries no meaning for a decoder, so it is compared only when the
    // entry is valid.
    if (c.valid) {
        EXPECT_EQ(e.nRun, c.run);
    }
}

const LookupCase kLookupCases[] = {
    {"White0111IsRun2", &qm::g_mhCodes, false, 23, 1, 2},
    {"Black11IsRun2", &qm::g_mhCodes, true, 7, 1, 2},
    {"Black10IsRun3", &qm::g_mhCodes, true, 6, 1, 3},
    {"Black0011IsRun5", &qm::g_mhCodes, true, 19, 1, 5},
    {"WhiteEolAfterMh", &qm::g_mhCodes, false, 4097, 1, -1},
    {"BlackEolAfterMh", &qm::g_mhCodes, true, 4097, 1, -1},
    {"WhiteEolEmptyAfterMmr", &qm::g_mmrCodes, false, 4097, 0, 0},
    {"BlackEolEmptyAfterMmr", &qm::g_mmrCodes, true, 4097, 0, 0},
    {"WhiteExtended1792", &qm::g_mhCodes, false, 2056, 1, 1792},
    {"BlackExtended1792", &qm::g_mhCodes, true, 2056, 1, 1792},
    {"WhiteLargestIndex2560", &qm::g_mmrCodes, false, 4127, 1, 2560},
    {"BlackLargestIndex1216", &qm::g_mmrCodes, true, 8311, 1, 1216},
    {"WhiteTerminating0", &qm::g_mhCodes, false, (1 << 8) + 0x35, 1, 0},
    {"BlackTerminating0", &qm::g_mhCodes, true, (1 << 10) + 0x37, 1, 0},
    {"BlackMakeUp64", &qm::g_mmrCodes, true, (1 << 10) + 0x0F, 1, 64},
    {"WhiteMakeUp1728", &qm::g_mhCodes, false, (1 << 9) + 0x9B, 1, 1728},
};

INSTANTIATE_TEST_SUITE_P(Indices, LookupTable, ::testing::ValuesIn(kLookupCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Lookup, NoWhiteEntryAtLengthsTwoThreeOrTen) {
    for (const qm::CodeSet* set : {&qm::g_mhCodes, &qm::g_mmrCodes}) {
        const qm::RunLookupTables& t = Tables(*set);
        // With the leading 1, codes of 2 and 3 bits occupy indices 4 to 15, and codes of 10 bits
        // occupy 1024 to 2047.
        for (int i = 4; i <= 15; ++i) EXPECT_EQ(t.aWhite[i].bValid, 0) << i;
        for (int i = 1024; i <= 2047; ++i) EXPECT_EQ(t.aWhite[i].bValid, 0) << i;
    }
}

TEST(Lookup, RebuildClearsEntriesOfTheOtherSet) {
    // Allocated on the heap because the two tables together hold more than twelve thousand
    // entries.
    auto t = std::make_unique<qm::RunLookupTables>();
    qm::BuildLookup(qm::g_mhCodes, t.get());
    // Makes sure there is an entry for the second build to clear; otherwise the check after it
    // would prove nothing.
    ASSERT_EQ(t->aWhite[4097].bValid, 1);
    qm::BuildLookup(qm::g_mmrCodes, t.get());
    EXPECT_EQ(t->aWhite[4097].bValid, 0);
    EXPECT_EQ(t->aWhite[4097].nRun, 0);
    int valid = 0;
    // bValid is summed, so it has to be exactly 1 for a filled entry. The total is 64 + 40 runs
    // per colour, with nothing left over from the first build.
    for (const auto& e : t->aWhite) valid += e.bValid;
    for (const auto& e : t->aBlack) valid += e.bValid;
    EXPECT_EQ(valid, 104 + 104);
}

// Gathering bits as the decoders do (skipping white lengths 2, 3, 10, 13 and
// stopping at the first valid entry, at twelve 0 bits, or at 14 bits), every
// index looked up for any bit sequence lies inside its table.
TEST(Lookup, EveryIndexFormedFromAnyBitsIsInsideTheTable) {
    for (const qm::CodeSet* set : {&qm::g_mhCodes, &qm::g_mmrCodes}) {
        const qm::RunLookupTables& t = Tables(*set);
        for (int colour = 0; colour < 2; ++colour) {
            const int size = colour ? qm::kBlackLookupSize : qm::kWhiteLookupSize;
            const qm::RunLookup* table = colour ? t.aBlack : t.aWhite;
            int largest = 0;
            // Runs through all 8192 sequences of 13 bits, which covers every input the gathering
            // can meet before it gives up.
            for (int bits = 0; bits < (1 << 13); ++bits) {
                int code = 1;
                for (int len = 1; len <= 13; ++len) {
                    // Starts from 1 and appends one bit at a time, highest first. Bits 0011 give
                    // 2, 4, 9 and then 19, the index of black run 5.
                    code = code * 2 + ((bits >> (13 - len)) & 1);
                    if (len == 1) continue;
                    if (colour == 0 && (len == 2 || len == 3 || len == 10 || len == 13)) continue;
                    // 4096 is the leading 1 followed by twelve 0 bits. Stopping here comes before
                    // the lookup, so this index is never read for the one-dimensional set.
                    if (set == &qm::g_mhCodes && len == 12 && code == 4096) break;
                    // This must stay ahead of the table read below, since it is what ends the test
                    // before an index outside the array is used.
                    ASSERT_LT(code, size) << "colour " << colour << " bits " << bits;
                    if (code > largest) largest = code;
                    if (table[code].bValid) break;
                }
            }
            // The bounds are the indices of the longest codes with the highest values. Only the
            // stop at a valid entry keeps them this low: 13 one bits taken without stopping would
            // give 16383 for black.
            EXPECT_LE(largest, colour ? 8311 : 4127);
        }
    }
}

TEST(SearchList, FindsTheModeValuesOfEachSet) {
    int value = 0;
    // SearchList takes the bare code without the leading 1 used by the lookup tables. The same
    // 12-bit code has a different value in each of the two sets.
    ASSERT_TRUE(qm::SearchList(qm::g_mrCodes.apMode[12], 1, &value));
    EXPECT_EQ(value, qm::kMrEndOfLine);
    ASSERT_TRUE(qm::SearchList(qm::g_mmrCodes.apMode[12], 1, &value));
    EXPECT_EQ(value, qm::kMmrEndOfLine);
    ASSERT_TRUE(qm::SearchList(qm::g_mmrCodes.apMode[10], 0b0000001111, &value));
    EXPECT_EQ(value, qm::kMmrExtension);
    EXPECT_EQ(qm::g_mrCodes.apMode[10], nullptr);
    // A set without codes of a given length has a null list, and searching it must report not
    // found.
    EXPECT_FALSE(qm::SearchList(qm::g_mrCodes.apMode[10], 0b0000001111, &value));
    ASSERT_TRUE(qm::SearchList(qm::g_mrCodes.apMode[3], 0b010, &value));
    EXPECT_EQ(value, qm::kMrVL1);
    ASSERT_TRUE(qm::SearchList(qm::g_mrCodes.apMode[7], 0b0000011, &value));
    EXPECT_EQ(value, qm::kMrVR3);
    // Here the list exists but does not hold the code, the other way for a search to fail.
    EXPECT_FALSE(qm::SearchList(qm::g_mrCodes.apMode[4], 0b0000, &value));
}

}  // namespace
