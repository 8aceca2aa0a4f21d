// The code words of fax coding (ITU-T T.4 one- and two-dimensional coding and
// T.6), held as constant code lists, and the run lookup tables that the
// one-dimensional and T.6 decoders build from them.
//
// A code list is a count-prefixed array of int: element 0 holds the number n
// of codes, elements 1 to n the code values. A code value is the code word
// read as a base-2 number with its first-transmitted bit most significant.
// Each code list has a value list of the same shape: run lengths in pixels,
// -1 for the end-of-line code, or mode numbers.
#pragma once

namespace qm {

// One code list and its value list, for codes of one length.
struct CodeList {
    int nLength;          // code length in bits
    const int* pCodes;    // count-prefixed code values
    const int* pValues;   // count-prefixed values, element i belonging to code i
};

inline constexpr int kMaxCodeLength = 13;

// The lists of one decoder. The lists are held in the fixed order black
// lengths 2..13, white lengths 4..9, 11, 12, then the mode lists by length;
// the per-length pointers below index the same lists (null: no list).
struct CodeSet {
    const CodeList* pLists;
    int nLists;
    const CodeList* apBlack[kMaxCodeLength + 1];
    const CodeList* apWhite[kMaxCodeLength + 1];
    const CodeList* apMode[kMaxCodeLength + 1];
};

// DecodeMH: run-length lists with the end-of-line entries, no mode lists.
extern const CodeSet g_mhCodes;
// DecodeMR: run-length lists with the end-of-line entries; mode lists of
// lengths 1, 3, 4, 6, 7, 12.
extern const CodeSet g_mrCodes;
// DecodeMMR: run-length lists without end-of-line entries; mode lists of
// lengths 1, 3, 4, 6, 7, 10, 12.
extern const CodeSet g_mmrCodes;

// Mode numbers of the two-dimensional set (g_mrCodes).
enum MrMode : int {
    kMrV0 = 1, kMrHorizontal = 2, kMrVR1 = 3, kMrVL1 = 4, kMrPass = 5,
    kMrVR2 = 6, kMrVL2 = 7, kMrVR3 = 8, kMrVL3 = 9, kMrEndOfLine = 10,
};
// Mode numbers of the T.6 set (g_mmrCodes).
enum MmrMode : int {
    kMmrV0 = 1, kMmrHorizontal = 2, kMmrVR1 = 3, kMmrVL1 = 4, kMmrPass = 5,
    kMmrVR2 = 6, kMmrVL2 = 7, kMmrVR3 = 8, kMmrVL3 = 9, kMmrExtension = 10, kMmrEndOfLine = 11,
};

// By mode number (of either set): whether the mode is a vertical mode, and
// the offset of a1 from b1 it codes (VR1 +1, VL1 -1, and so on; 0 for the
// other modes).
inline constexpr bool kIsVertical[16] = {false, true, false, true, true, false, true,
                                         true,  true, true,  false, false, false, false, false, false};
inline constexpr int kVerticalOffset[16] = {0, 0, 0, 1, -1, 0, 2, -2, 3, -3, 0, 0, 0, 0, 0, 0};

// Value of the end-of-line code in the run-length lists.
inline constexpr int kEndOfLineRun = -1;

// One entry of a run lookup table. The index of a code of length L and value
// c is (1 << L) + c: the code bits behind one leading 1 bit.
struct RunLookup {
    int bValid;  // nonzero where a code ends at this index
    int nRun;    // run length of that code, or -1 for the end-of-line code
};

inline constexpr int kWhiteLookupSize = 4201;
inline constexpr int kBlackLookupSize = 8401;

// The run lookup tables of one code set.
struct RunLookupTables {
    RunLookup aWhite[kWhiteLookupSize];
    RunLookup aBlack[kBlackLookupSize];
};

// Clears both tables of `tables` and fills them from the run-length lists of
// `codes` (g_mhCodes or g_mmrCodes).
void BuildLookup(const CodeSet& codes, RunLookupTables* tables);

// The tables of g_mhCodes and of g_mmrCodes, made once on first use and
// never changed afterwards (safe to read from any thread).
const RunLookupTables& MhLookup();
const RunLookupTables& MmrLookup();

// Searches `list` (may be null) for `nCode`, a plain number of the list's
// length. Returns true and the code's value in *pValue at the first equal code.
inline bool SearchList(const CodeList* list, int nCode, int* pValue) {
    if (list == nullptr) return false;
    const int n = list->pCodes[0];
    for (int i = 1; i <= n; ++i) {
        if (list->pCodes[i] == nCode) {
            *pValue = list->pValues[i];
            return true;
        }
    }
    return false;
}

}  // namespace qm
