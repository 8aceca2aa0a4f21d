/*
 * Turns the fax code words, written out as bit strings, into the constant code sets and the run
 * lookup tables that decoders read. At compile time the rows are sorted by colour and code length
 * into count-prefixed lists, the lists are joined in a fixed order into one array per coding
 * scheme, and each array is indexed by length to form a set. At run time the run-length lists of a
 * set are spread into two directly indexed tables, built on first request and then shared. The
 * list order is a contract: several steps tell black, white and mode lists apart by position
 * alone.
 */
#include "decode/code_tables.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace qm {

namespace {

// One code word as ITU-T T.4 prints it: the value it stands for (a run length
// or a mode number) and its bits in transmission order.
struct CodeRow {
    int nValue;
    // Leading zeros count, because the string's size selects the list: "0111" (white run 2) and
    // "00111" (white run 10) both read as 7 and differ only in length.
    std::string_view bits;
};

// ITU-T T.4 Table 2: terminating codes, white runs 0 to 63.
constexpr CodeRow kWhiteTerminating[] = {
    {0, "00110101"},  {1, "000111"},    {2, "0111"},      {3, "1000"},
    {4, "1011"},      {5, "1100"},      {6, "1110"},      {7, "1111"},
    {8, "10011"},     {9, "10100"},     {10, "00111"},    {11, "01000"},
    {12, "001000"},   {13, "000011"},   {14, "110100"},   {15, "110101"},
    {16, "101010"},   {17, "101011"},   {18, "0100111"},  {19, "0001100"},
    {20, "0001000"},  {21, "0010111"},  {22, "0000011"},  {23, "0000100"},
    {24, "0101000"},  {25, "0101011"},  {26, "0010011"},  {27, "0100100"},
    {28, "0011000"},  {29, "00000010"}, {30, "00000011"}, {31, "00011010"},
    {32, "00011011"}, {33, "00010010"}, {34, "00010011"}, {35, "00010100"},
    {36, "00010101"}, {37, "00010110"}, {38, "00010111"}, {39, "00101000"},
    {40, "00101001"}, {41, "00101010"}, {42, "00101011"}, {43, "00101100"},
    {44, "00101101"}, {45, "00000100"}, {46, "00000101"}, {47, "00001010"},
    {48, "00001011"}, {49, "01010010"}, {50, "01010011"}, {51, "01010100"},
    {52, "01010101"}, {53, "00100100"}, {54, "00100101"}, {55, "01011000"},
    {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"},
    {60, "01001011"}, {61, "00110010"}, {62, "00110011"}, {63, "00110100"},
};

// ITU-T T.4 Table 2: terminating codes, black runs 0 to 63.
constexpr CodeRow kBlackTerminating[] = {
    {0, "0000110111"},    {1, "010"},           {2, "11"},            {3, "10"},
    {4, "011"},           {5, "0011"},          {6, "0010"},          {7, "00011"},
    {8, "000101"},        {9, "000100"},        {10, "0000100"},      {11, "0000101"},
    {12, "0000111"},      {13, "00000100"},     {14, "00000111"},     {15, "000011000"},
    {16, "0000010111"},   {17, "0000011000"},   {18, "0000001000"},   {19, "00001100111"},
    {20, "00001101000"},  {21, "00001101100"},  {22, "00000110111"},  {23, "00000101000"},
    {24, "00000010111"},  {25, "00000011000"},  {26, "000011001010"}, {27, "000011001011"},
    {28, "000011001100"}, {29, "000011001101"}, {30, "000001101000"}, {31, "000001101001"},
    {32, "000001101010"}, {33, "000001101011"}, {34, "000011010010"}, {35, "000011010011"},
    {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"}, {39, "000011010111"},
    {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"},
    {44, "000001010100"}, {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"},
    {48, "000001100100"}, {49, "000001100101"}, {50, "000001010010"}, {51, "000001010011"},
    {52, "000000100100"}, {53, "000000110111"}, {54, "000000111000"}, {55, "000000100111"},
    {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"}, {59, "000000101011"},
    {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
};

// ITU-T T.4 Table 3: make-up codes, white runs 64 to 1728.
constexpr CodeRow kWhiteMakeUp[] = {
    {64, "11011"},      {128, "10010"},     {192, "010111"},    {256, "0110111"},
    {320, "00110110"},  {384, "00110111"},  {448, "01100100"},  {512, "01100101"},
    {576, "01101000"},  {640, "01100111"},  {704, "011001100"}, {768, "011001101"},
    {832, "011010010"}, {896, "011010011"}, {960, "011010100"}, {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"},
    {1600, "010011010"}, {1664, "011000"},    {1728, "010011011"},
};

// ITU-T T.4 Table 3: make-up codes, black runs 64 to 1728.
constexpr CodeRow kBlackMakeUp[] = {
    {64, "0000001111"},     {128, "000011001000"},  {192, "000011001001"},
    {256, "000001011011"},  {320, "000000110011"},  {384, "000000110100"},
    {448, "000000110101"},  {512, "0000001101100"}, {576, "0000001101101"},
    {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"},
    {1024, "0000001110100"}, {1088, "0000001110101"}, {1152, "0000001110110"},
    {1216, "0000001110111"}, {1280, "0000001010010"}, {1344, "0000001010011"},
    {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};

// ITU-T T.4 Table 4: extended make-up codes, runs 1792 to 2560, the same for
// white and black.
constexpr CodeRow kExtendedMakeUp[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},
    {1984, "000000010010"}, {2048, "000000010011"}, {2112, "000000010100"},
    {2176, "000000010101"}, {2240, "000000010110"}, {2304, "000000010111"},
    {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// The end-of-line code of T.4.
constexpr CodeRow kEndOfLine[] = {{kEndOfLineRun, "000000000001"}};

// The mode codes of T.4 two-dimensional coding, with the mode numbers of the
// two-dimensional set.
constexpr CodeRow kMrModes[] = {
    {kMrV0, "1"},          {kMrHorizontal, "001"}, {kMrVR1, "011"},
    {kMrVL1, "010"},       {kMrPass, "0001"},      {kMrVR2, "000011"},
    {kMrVL2, "000010"},    {kMrVR3, "0000011"},    {kMrVL3, "0000010"},
    {kMrEndOfLine, "000000000001"},
};

// The same mode codes with the mode numbers of the T.6 set, which also knows
// the extension code for uncompressed mode.
constexpr CodeRow kMmrModes[] = {
    {kMmrV0, "1"},          {kMmrHorizontal, "001"}, {kMmrVR1, "011"},
    {kMmrVL1, "010"},       {kMmrPass, "0001"},      {kMmrVR2, "000011"},
    {kMmrVL2, "000010"},    {kMmrVR3, "0000011"},    {kMmrVL3, "0000010"},
    {kMmrExtension, "0000001111"},                   {kMmrEndOfLine, "000000000001"},
};

// A group of rows: the code tables that make up one colour's run-length codes.
struct RowGroup {
    // Also serves as the group's identity: the end-of-line group is recognised by this address,
    // not by its contents.
    const CodeRow* pRows;
    std::size_t nRows;
};
// N is deduced from the array, so the row count follows when a table gains or loses rows.
template <std::size_t N>
constexpr RowGroup Group(const CodeRow (&rows)[N]) {
    return {rows, N};
}

// The group order fixes the order of codes inside each list. The extended make-up and end-of-line
// rows are shared by both colours.
constexpr RowGroup kWhiteGroups[] = {Group(kWhiteTerminating), Group(kWhiteMakeUp),
                                     Group(kExtendedMakeUp), Group(kEndOfLine)};
constexpr RowGroup kBlackGroups[] = {Group(kBlackTerminating), Group(kBlackMakeUp),
                                     Group(kExtendedMakeUp), Group(kEndOfLine)};
// The end-of-line row sits inside each mode table rather than in kEndOfLine, so the withEol filter
// has no effect on mode lists.
constexpr RowGroup kMrModeGroups[] = {Group(kMrModes)};
constexpr RowGroup kMmrModeGroups[] = {Group(kMmrModes)};

// Shifts the bits in from the left: "0111" gives 0, 1, 3, 7. The length is lost here, so a value
// means something only together with the length of its list.
constexpr int CodeValue(std::string_view bits) {
    int value = 0;
    for (char c : bits) value = value * 2 + (c == '1' ? 1 : 0);
    return value;
}

// Rows of `groups` whose code has `length` bits; the end-of-line group is
// taken only when `withEol` is set.
template <const auto& groups, int length, bool withEol>
struct ListOf {
    // Compares addresses, so the filter works only while both colours refer to the one kEndOfLine
    // array. Dropping the group affects length 12 alone, the length of its single code.
    static constexpr bool Take(const RowGroup& g, const CodeRow& row) {
        return static_cast<int>(row.bits.size()) == length &&
               (withEol || g.pRows != kEndOfLine);
    }
    // Counted in a pass of its own because the array type in Make needs the size as a constant.
    static constexpr int Count() {
        int n = 0;
        for (const RowGroup& g : groups)
            for (std::size_t i = 0; i < g.nRows; ++i) n += Take(g, g.pRows[i]) ? 1 : 0;
        return n;
    }
    static constexpr int kCount = Count();
    // Fills element 0 with the count and the rest in row order. White length 4 gives codes {6, 7,
    // 8, 11, 12, 14, 15} and values {6, 2, 3, 4, 5, 6, 7}. With no matching row the array still
    // has its one element, a count of 0.
    static constexpr std::array<int, kCount + 1> Make(bool codes) {
        std::array<int, kCount + 1> out{};
        out[0] = kCount;
        int k = 1;
        for (const RowGroup& g : groups)
            for (std::size_t i = 0; i < g.nRows; ++i)
                if (Take(g, g.pRows[i]))
                    out[k++] = codes ? CodeValue(g.pRows[i].bits) : g.pRows[i].nValue;
        return out;
    }
    // Both arrays come from the same walk over the rows, which is what keeps element i of one
    // paired with element i of the other.
    static constexpr std::array<int, kCount + 1> kCodes = Make(true);
    static constexpr std::array<int, kCount + 1> kValues = Make(false);
    // The pointers refer to static members, so a CodeList can be copied freely and stays valid.
    static constexpr CodeList List() { return {length, kCodes.data(), kValues.data()}; }
};

template <int L, bool eol>
using Black = ListOf<kBlackGroups, L, eol>;
template <int L, bool eol>
using White = ListOf<kWhiteGroups, L, eol>;

// Number of codes per list, as the lists are expected to hold them (black
// lengths 2..13, then white lengths 4..9, 11, 12). The 12-bit lists hold the
// end-of-line code once more in the one- and two-dimensional sets.
static_assert(Black<2, true>::kCount == 2 && Black<3, true>::kCount == 2 &&
              Black<4, true>::kCount == 2 && Black<5, true>::kCount == 1 &&
              Black<6, true>::kCount == 2 && Black<7, true>::kCount == 3 &&
              Black<8, true>::kCount == 2 && Black<9, true>::kCount == 1 &&
              Black<10, true>::kCount == 5 && Black<11, true>::kCount == 10 &&
              Black<12, true>::kCount == 55 && Black<12, false>::kCount == 54 &&
              Black<13, true>::kCount == 20);
// White length 12 shows the sum: ten extended make-up codes (1984 to 2560) plus the end-of-line
// code make 11, or 10 without it. A row lost or given a wrong number of bits stops the build here.
static_assert(White<4, true>::kCount == 6 && White<5, true>::kCount == 6 &&
              White<6, true>::kCount == 9 && White<7, true>::kCount == 12 &&
              White<8, true>::kCount == 42 && White<9, true>::kCount == 16 &&
              White<11, true>::kCount == 3 && White<12, true>::kCount == 11 &&
              White<12, false>::kCount == 10);
// No white code has 2, 3, 10 or 13 bits.
static_assert(White<2, true>::kCount == 0 && White<3, true>::kCount == 0 &&
              White<10, true>::kCount == 0 && White<13, true>::kCount == 0);

// Positions 0 to 11 are black and 12 to 19 white. MakeSet and BuildLookup rely on these limits, so
// adding, removing or moving a list means changing both.
template <bool eol>
constexpr auto RunLists() {
    return std::array<CodeList, 20>{
        Black<2, eol>::List(),  Black<3, eol>::List(),  Black<4, eol>::List(),
        Black<5, eol>::List(),  Black<6, eol>::List(),  Black<7, eol>::List(),
        Black<8, eol>::List(),  Black<9, eol>::List(),  Black<10, eol>::List(),
        Black<11, eol>::List(), Black<12, eol>::List(), Black<13, eol>::List(),
        White<4, eol>::List(),  White<5, eol>::List(),  White<6, eol>::List(),
        White<7, eol>::List(),  White<8, eol>::List(),  White<9, eol>::List(),
        White<11, eol>::List(), White<12, eol>::List()};
}

// Inside this unnamed namespace the alias hides the enum of the same name from the header; the
// enumerators remain usable.
template <int L>
using MrMode = ListOf<kMrModeGroups, L, true>;
template <int L>
using MmrMode = ListOf<kMmrModeGroups, L, true>;

// The zero for length 10 confirms that this set has no extension code, which is why its mode lists
// skip that length.
static_assert(MrMode<1>::kCount == 1 && MrMode<3>::kCount == 3 && MrMode<4>::kCount == 1 &&
              MrMode<6>::kCount == 2 && MrMode<7>::kCount == 2 && MrMode<10>::kCount == 0 &&
              MrMode<12>::kCount == 1);
static_assert(MmrMode<10>::kCount == 1 && MmrMode<12>::kCount == 1);

// Keeps the order of both inputs, so the mode lists begin at index N, which is 20 in both uses.
template <std::size_t N, std::size_t M>
constexpr std::array<CodeList, N + M> Join(const std::array<CodeList, N>& a,
                                           const std::array<CodeList, M>& b) {
    std::array<CodeList, N + M> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
    return out;
}

// These arrays need static storage because the code sets keep pointers into them.
constexpr std::array<CodeList, 20> kMhLists = RunLists<true>();
constexpr std::array<CodeList, 26> kMrLists =
    Join(RunLists<true>(),
         std::array<CodeList, 6>{MrMode<1>::List(), MrMode<3>::List(), MrMode<4>::List(),
                                 MrMode<6>::List(), MrMode<7>::List(), MrMode<12>::List()});
// Built without end-of-line codes among the runs; here that code is found only through the 12-bit
// mode list.
constexpr std::array<CodeList, 27> kMmrLists =
    Join(RunLists<false>(),
         std::array<CodeList, 7>{MmrMode<1>::List(), MmrMode<3>::List(), MmrMode<4>::List(),
                                 MmrMode<6>::List(), MmrMode<7>::List(), MmrMode<10>::List(),
                                 MmrMode<12>::List()});

// Builds the set: the first 12 lists are black, the next 8 white, the rest
// mode lists; each is also reachable by its length.
template <std::size_t N>
constexpr CodeSet MakeSet(const std::array<CodeList, N>& lists) {
    // The per-length pointers start out null, and SearchList reports no match for a null list. The
    // set points into `lists`, so the argument must outlive it.
    CodeSet set{lists.data(), static_cast<int>(N), {}, {}, {}};
    for (std::size_t i = 0; i < N; ++i) {
        const CodeList* list = &lists[i];
        // Colour and mode need separate indexes since the same bits can recur: "0000001111" is
        // black run 64 and also the T.6 extension code.
        if (i < 12)
            set.apBlack[list->nLength] = list;
        else if (i < 20)
            set.apWhite[list->nLength] = list;
        else
            set.apMode[list->nLength] = list;
    }
    return set;
}

}  // namespace

// constinit guarantees that the sets are ready before any dynamic initialisation, so static
// objects elsewhere can use them whatever the order of start-up.
constinit const CodeSet g_mhCodes = MakeSet(kMhLists);
constinit const CodeSet g_mrCodes = MakeSet(kMrLists);
constinit const CodeSet g_mmrCodes = MakeSet(kMmrLists);

void BuildLookup(const CodeSet& codes, RunLookupTables* tables) {
    // Clearing first leaves bValid at 0 wherever no code ends. Readers must test that flag, since
    // a run of 0 is a real value.
    for (RunLookup& entry : tables->aBlack) entry = RunLookup{0, 0};
    for (RunLookup& entry : tables->aWhite) entry = RunLookup{0, 0};
    // Stops after the 20 run-length lists, because mode numbers must not land in the run tables.
    for (int i = 0; i < codes.nLists && i < 20; ++i) {
        const CodeList& list = codes.pLists[i];
        RunLookup* table = i < 12 ? tables->aBlack : tables->aWhite;
        // Element 0 is the count, so the codes start at 1 and the last index is included.
        for (int k = 1; k <= list.pCodes[0]; ++k) {
            // The leading 1 keeps lengths apart: white "0111" goes to 16 + 7 = 23, "00111" to 32 +
            // 7 = 39. The highest indexes written are 4096 + 31 = 4127 for white and 8192 + 119 =
            // 8311 for black, both within the table sizes. A longer or larger code needs these
            // checked again.
            RunLookup& entry = table[(1 << list.nLength) + list.pCodes[k]];
            entry.bValid = 1;
            entry.nRun = list.pValues[k];
        }
    }
}

namespace {
// Allocates on the heap, as the two tables hold 12602 entries together, a lot for a stack frame.
// The result becomes pointer-to-const, so callers cannot alter the shared tables.
std::unique_ptr<const RunLookupTables> Built(const CodeSet& codes) {
    auto tables = std::make_unique<RunLookupTables>();
    BuildLookup(codes, tables.get());
    return tables;
}
}  // namespace

const RunLookupTables& MhLookup() {
    // Initialisation of a local static runs once even when threads arrive together; later calls
    // just return the same object. It is freed at program exit, so references must not be used
    // after that.
    static const std::unique_ptr<const RunLookupTables> tables = Built(g_mhCodes);
    return *tables;
}

const RunLookupTables& MmrLookup() {
    // Differs from the MhLookup tables only at index 4096 + 1 = 4097 of each colour: there the
    // end-of-line code gives run -1, here the entry stays invalid.
    static const std::unique_ptr<const RunLookupTables> tables = Built(g_mmrCodes);
    return *tables;
}

}  // namespace qm
