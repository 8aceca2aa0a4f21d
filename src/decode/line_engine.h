// What the two-dimensional decoders (T.4 modified READ and T.6) do with the
// lines once they have a code: changing elements, b1 and b2, runs from a0 to
// a1, line ends. One object per decode; the line buffers belong to it and are
// swapped, not copied, when a line ends.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "decode/code_reader.h"
#include "decode/code_tables.h"
#include "decode/decoders.h"
#include "decode/pixel_writer.h"

namespace qm {

constexpr bool SameModeNumbers() {
    constexpr int kMr[] = {kMrV0, kMrVR1, kMrVL1, kMrPass, kMrVR2, kMrVL2, kMrVR3, kMrVL3};
    constexpr int kMmr[] = {kMmrV0, kMmrVR1, kMmrVL1, kMmrPass, kMmrVR2, kMmrVL2, kMmrVR3, kMmrVL3};
    for (int i = 0; i < 8; ++i)
        if (kMr[i] != kMmr[i]) return false;
    return true;
}
static_assert(SameModeNumbers(), "the vertical and pass modes share their numbers in both code sets");
static_assert(static_cast<int>(kMrHorizontal) == static_cast<int>(kMmrHorizontal), "so does the horizontal mode");

// A changing element as the line engine keeps it: its position times four
// plus its colour, so that one compare tells whether it lies right of a0 and
// one mask gives its colour. A line's terminator carries the colour code 2 (3
// for the imaginary white line above the first line of T.6), which no run
// has, so a colour search stops there; behind the terminator stands a key
// greater than any position, so a position search needs no count either.
using ElementKey = std::int32_t;
inline constexpr ElementKey kKeyAfterLine = 0x7FFFFFFF;
static_assert(static_cast<std::int64_t>(kMaxLinePixels + 4) * 4 + 3 < kKeyAfterLine, "positions fit in a key");

constexpr ElementKey Key(int nPos, int nColour) { return nPos * 4 + nColour; }
constexpr int KeyPos(ElementKey key) { return key >> 2; }

// Lines up to this many pixels are written a word at a time when they hold
// enough elements, from marks of their colour changes: a byte a pixel, 0x80
// where an element's colour differs from the colour before it, else 0. The
// marks are made as the elements are recorded, for the elements up to this
// pixel and the one right behind it; kMarkBytes bytes hold them. Within each
// 8 pixels the bytes stand in reverse order (pixel x at byte x ^ 7), which a
// word's byte swap puts right.
inline constexpr int kMaxWordLinePixels = 8192;
inline constexpr int kMarkBytes = (kMaxWordLinePixels / 64 + 1) * 64;
constexpr bool HasMark(ElementKey key) { return KeyPos(key) - 1 <= kMaxWordLinePixels; }
constexpr unsigned MarkByte(ElementKey key) { return static_cast<unsigned>(KeyPos(key) - 1) ^ 7u; }
// An element's mark, given the element or the colour before it.
constexpr std::uint8_t Change(ElementKey nBefore, ElementKey key) {
    return static_cast<std::uint8_t>(((key ^ nBefore) & 1) << 7);
}

// The two lines of a decode: the one being decoded and its reference line.
// Index 0 is not used (elements count from 1); room for the most runs, the
// terminator and the keys behind it. And the marks FillLine writes a line
// from, all 0 between lines.
inline constexpr int kKeysAfterLine = 2;
struct LineBuffers {
    std::vector<ElementKey> a = std::vector<ElementKey>(kMaxElements + kKeysAfterLine);
    std::vector<ElementKey> b = std::vector<ElementKey>(kMaxElements + kKeysAfterLine);
    std::vector<std::uint8_t> marks = std::vector<std::uint8_t>(kMarkBytes);
    static_assert(kMaxRunsPerLine + 1 + kKeysAfterLine < kMaxElements + kKeysAfterLine,
                  "the terminator of a line of the most runs and the keys behind it fit");
};

// Writes one decoded line from its changing elements: nLead's colour up to
// the first element, each element's colour from its position to the next
// element, the last one up to the line's nPixels pixels. pMarks: the
// marks of the elements but the first (HasMark: up to the pixel after
// kMaxWordLinePixels), 0 elsewhere; it leaves them all 0.
void FillLine(PixelWriter& writer, std::uint8_t* pMarks, const ElementKey* pLine, int nElements, int nPixels,
              int nLead);

// How far the b1 search on an alternating reference line (see
// A1OnAlternatingLine) resumes from the last b1 after a vertical mode of this
// offset: one element on, or one back after VL2 and VL3.
constexpr int StepAfterVertical(int nOffset) { return nOffset < -1 ? -1 : 1; }

// By mode number: the offset of a1 from b1, and how far the next search
// resumes from this one's b1 (two elements on after a pass).
struct ModeMove {
    std::int8_t nOffset;
    std::int8_t nStep;
};
constexpr std::array<ModeMove, 16> MakeModeMoves() {
    std::array<ModeMove, 16> moves{};
    for (int nMode = 0; nMode < 16; ++nMode) {
        if (kIsVertical[nMode])
            moves[nMode] = ModeMove{static_cast<std::int8_t>(kVerticalOffset[nMode]),
                                    static_cast<std::int8_t>(StepAfterVertical(kVerticalOffset[nMode]))};
    }
    moves[kMrPass] = ModeMove{0, 2};
    return moves;
}

// A line's pixels are written when the line ends (or the decode stops), from
// its changing elements: while a line is decoded, only its elements are
// kept. This holds the page's pixels exactly as if every run were written as
// it is decoded, because every pixel a run writes either starts an element or
// continues the colour of the pixels before it (a T.6 run that continues a
// pass); only at the very start of a line can such a continued run stand
// before any element, and its colour is kept as the line's lead colour.
// The engine's own state is plain values that a decoder keeps in registers:
// nothing of it is handed out by address.
class LineEngine {
public:
    // nLineLimit: the most pixels a line may hold (the width in T.6).
    LineEngine(LineBuffers& buffers, const PixelWriter& writer, int nLineLimit)
        : m_pCur(buffers.a.data()), m_pRef(buffers.b.data()), m_pMarks(buffers.marks.data()), m_nLineLimit(nLineLimit) {
        // No reference line yet: no element, and a search finds position 0.
        m_nRefCount = 0;
        // Index 0 of both lines: a key left of any a0 (a search may start
        // there on an alternating line).
        m_pCur[0] = Key(0, 2);
        m_pRef[0] = Key(0, 2);
        m_pRef[1] = kKeyAfterLine;
        m_nCap = LineCap(writer);
        // A decode stopped inside a line may have left marks.
        std::fill(buffers.marks.begin(), buffers.marks.end(), std::uint8_t{0});
    }

    // The imaginary white line above the first line of T.6: one white
    // element at the first pixel, then the terminator.
    void StartWhiteReference(int nWidth) {
        m_pRef[1] = Key(1, 0);
        m_pRef[2] = Key(nWidth + 1, 3);
        EndKeys(m_pRef, 2);
        m_nRefCount = 2;
        m_nB1 = 2;
    }

    // The state the modes work on: a0 (0 before the first pixel), the colour
    // of the run that starts at a0, the pixels of the line so far.
    int a0 = 0;
    int nColour = 0;
    int nPixels = 0;

    // Whether n more pixels fit in the line.
    bool Fits(int n) const { return n <= m_nLineLimit - nPixels; }
    // The run from a0 to a1 (negative when a1 lies left of a0).
    int RunTo(int a1) const { return a0 == 0 ? a1 - 1 : a1 - a0; }

    // Adds n pixels (n >= 0) of a colour to the line, recording their
    // changing element when bRecord is set. False when the line cannot take
    // them (too long, too many runs) or the page takes no more pixels: the
    // data are invalid. The line's and the page's limits are one bound here
    // (m_nCap, set at each line start); only a run that crosses it takes the
    // slow path, which tells the two apart.
    bool PutRun(int n, int nRunColour, bool bRecord) {
        if (n > m_nCap - nPixels) [[unlikely]]
            return PutRunAtLimit(n, nRunColour, bRecord);
        if (bRecord) {
            if (m_nNext > kMaxRunsPerLine) [[unlikely]]
                return false;
            Record(Key(nPixels + 1, nRunColour));
        } else if (nPixels == 0) {
            m_nLead = nRunColour;
        }
        nPixels += n;
        return true;
    }

    // Writes the line, appends its terminator, makes it the reference line
    // and starts the next line. False once a write of the page has failed:
    // nothing decoded after that can reach the page.
    bool EndLine(PixelWriter& writer) {
        const bool bAlternates = (m_nBroken >> 31) == 0;
        FillLine(writer, m_pMarks, m_pCur, m_nNext - 1, nPixels, m_nLead);
        m_pCur[m_nNext] = Key(nPixels + 1, 2);
        EndKeys(m_pCur, m_nNext);
        m_nRefCount = m_nNext;
        // The first search on an alternating line starts at the first
        // element whose colour differs from white's.
        m_nB1 = !bAlternates ? kNotAlternating : (m_pCur[1] & 3) == 0 ? 2 : 1;
        std::swap(m_pCur, m_pRef);
        nPixels = 0;
        a0 = 0;
        nColour = 0;
        m_nNext = 1;
        m_nLead = 0;
        m_nBroken = 0;
        m_nRefIndex = 1;
        m_nSearchStart = 1;
        m_nSearchA0 = 0;
        m_nCap = LineCap(writer);
        return !writer.Stopped();
    }

    // Writes the pixels of the line decoded so far (when the decode stops
    // inside a line). Past the page's limit they are cut there.
    void Flush(PixelWriter& writer) const { FillLine(writer, m_pMarks, m_pCur, m_nNext - 1, nPixels, m_nLead); }

    // T.4: b1 is the first changing element of the reference line right of
    // a0 whose colour differs from the current colour, b2 the element after
    // it; both the terminator when none qualifies. The search stands as if it
    // ran from the first element every time, but skips the elements that an
    // earlier search on this line already found at or left of a0 (positions
    // never fall along a line, so they cannot qualify again): same result,
    // without walking the line from its start for every mode.
    void FindB1B2(int* b1, int* b2) {
        int k = a0 >= m_nSearchA0 ? m_nSearchStart : 1;
        k = RightOf(k);
        m_nSearchStart = k;
        m_nSearchA0 = a0;
        TakeB1B2(k, b1, b2);
    }

    // T.6: the same test, but the search resumes two elements before where
    // the last one on this line stopped (from the first element while that
    // is 3 or less), as the decoded pages of corrupt data depend on it. As
    // positions never fall along a line, skipping the elements at or left of
    // a0 from there gives the same element as skipping them from the first
    // element and resuming at the later of the two points.
    void FindB1B2Resumed(int* b1, int* b2) {
        const int k = RightOf(m_nRefIndex > 3 ? m_nRefIndex - 2 : 1);
        m_nRefIndex = TakeB1B2(k, b1, b2);
    }

    // a1 of a vertical mode (mode numbers 1, 3, 4, 6..9 of both code sets),
    // or b2 for a pass (5).
    static int A1(int nMode, int b1, int b2) { return nMode == kMrPass ? b2 : b1 + kVerticalOffset[nMode & 15]; }

    // a1 of a vertical mode or a pass, with b1 and b2 as FindB1B2 finds
    // them (T.4). a0 then moves to a1: a0 must never fall along a line.
    int A1(int nMode) { return A1Searched<false>(nMode); }
    // The same with b1 and b2 as FindB1B2Resumed finds them (T.6); a0 must
    // stand where the line's pixels end (0 before the first).
    int A1Resumed(int nMode) { return A1Searched<true>(nMode); }

    // The last code RunModes carried out, as far as a decoder cares: a
    // vertical mode (the colour has changed since its run), a pass (T.6:
    // the run written next continues its pixels without an element of its
    // own), a horizontal mode; kNone: no code, or one the caller tracks.
    enum class LastCode { kNone, kVertical, kPass, kHorizontal };

    // Carries out the codes that come next, exactly as the decoder's own
    // path would, while the reference line alternates and each code is
    //  - a vertical mode whose run has at least one pixel (none needed right
    //    after a pass) and fits the line,
    //  - a horizontal mode of two terminating codes whose runs have at least
    //    one pixel each and fit the line,
    //  - with bPasses (T.6, where a pass writes its pixels at once), a pass
    //    of at least one pixel that fits the line,
    // and the line takes another element. Each code thus moves a0 or
    // changes the colour. Stops before the first code it leaves to the
    // caller: any other, one it cannot see ahead (reader.PeekModes()), one
    // on a full line, or one that breaks a condition, whose error or limit
    // the caller's own path then reports. Leaves every code to the caller
    // unless a0 stands right after the line's pixels (not so at 0 before the
    // first pixel, nor in T.4 on a line after one whose last pass was never
    // written), and once the line holds kMaxWordLinePixels pixels (FastCap).
    // In T.4 no pixels of a pass may be pending: the caller checks,
    // as a0 may stand right after the pixels all the same. last: kPass when
    // the last code was a pass, else kNone. Returns the last code it carried
    // out (kNone: none).
    template <bool bPasses, class Reader>
    [[gnu::always_inline]] LastCode RunModes(Reader& reader, LastCode last) {
        if (m_nB1 == kNotAlternating || a0 != nPixels + 1 || nPixels >= kMaxWordLinePixels) return LastCode::kNone;
        const ElementKey* pSearch = m_pRef + m_nB1;  // where the next search starts
        ElementKey* pNext = m_pCur + m_nNext;
        int nPix = nPixels;  // a0 - 1
        int nCurrent = nColour;
        const int nCap = FastCap();
        const MarksBefore before = MarksBeforeFastPath();
        std::uint8_t* const pMarks = m_pMarks;
        // A vertical mode of this offset, carried out when it can be; right
        // after a pass (bAfterPass) its run may have no pixel (on a line not
        // yet full) and has no element of its own.
        const auto vertical = [&](int nOffset, bool bAfterPass) __attribute__((always_inline)) {
            const ElementKey* const pB1 = WalkToB1(pSearch, Key(nPix + 1, 3));
            const ElementKey b1 = *pB1;
            if ((b1 & 2) != 0) return false;  // the terminator
            const int a1 = KeyPos(b1) + nOffset;
            // A run of 1 to nCap - nPix pixels.
            if (a1 <= nPix + 1 || a1 - 1 > nCap) [[unlikely]] {
                if (!(bAfterPass && a1 == nPix + 1 && nPix < nCap)) return false;
            }
            if (!bAfterPass) {
                *pNext++ = Key(nPix + 1, nCurrent);
                pMarks[static_cast<unsigned>(nPix) ^ 7u] = 0x80;
            }
            last = LastCode::kVertical;
            nCurrent ^= 1;
            nPix = a1 - 1;
            pSearch = pB1 + StepAfterVertical(nOffset);
            return true;
        };
        // A pass (T.6), carried out when it can be; after another pass it has
        // no element of its own.
        const auto pass = [&](bool bAfterPass) __attribute__((always_inline)) {
            const ElementKey* const pB1 = WalkToB1(pSearch, Key(nPix + 1, 3));
            if ((*pB1 & 2) != 0) return false;  // the terminator
            const int a1 = KeyPos(pB1[1]);
            if (a1 - 1 - nPix < 1 || a1 - 1 > nCap) return false;
            if (!bAfterPass) {
                *pNext++ = Key(nPix + 1, nCurrent);
                pMarks[static_cast<unsigned>(nPix) ^ 7u] = 0x80;
            }
            last = LastCode::kPass;
            nPix = a1 - 1;
            pSearch = pB1 + kModeMoves[kMrPass].nStep;
            return true;
        };
        // The codes after a pass: more passes, up to the vertical mode that
        // ends them (true), or any other code (false, left to the caller).
        const auto afterPass = [&]() __attribute__((always_inline)) {
            for (;;) {
                const PeekedModes codes = reader.PeekModes();
                if (codes.FirstVertical()) {
                    if (!vertical(codes.FirstOffset(), true)) return false;
                    reader.TakeFirst(codes);
                    return true;
                }
                if (codes.FirstMode() != kMrPass || !pass(true)) return false;
                reader.TakeFirst(codes);
            }
        };
        const bool bGoOn = last != LastCode::kPass || (bPasses && afterPass());
        for (; bGoOn;) {
            const PeekedModes codes = reader.PeekModes();
            if (codes.FirstVertical()) [[likely]] {
                // Two codes a look-up where the second is a vertical mode
                // too.
                if (!vertical(codes.FirstOffset(), false)) break;
                if (codes.SecondVertical() && vertical(codes.SecondOffset(), false))
                    reader.TakeBoth(codes);
                else
                    reader.TakeFirst(codes);
            } else if (codes.FirstMode() == kMrHorizontal) {
                const int nModeLength = codes.FirstLength();
                // Short runs from one look-up that needs no other first.
                const PeekedRuns runs = reader.PeekHorizontalRuns(nCurrent);
                int nFirst = 0;
                int nSecond = 0;
                int nCodesLength = 0;
                if (runs != 0 && nModeLength == kHorizontalCodeBits &&
                    reader.Holds(kHorizontalCodeBits + kPairBits)) [[likely]] {
                    nCodesLength = static_cast<int>(runs & 63);
                    nFirst = static_cast<int>((runs >> 8) & 63);
                    nSecond = static_cast<int>((runs >> 16) & 63);
                } else {
                    if (!reader.Holds(nModeLength + kMaxCodeLength + kPeekBits)) break;
                    const CodeEntry first = reader.PeekRun(nCurrent, nModeLength);
                    if (first.nKind != kMatch || static_cast<unsigned>(first.nValue) >= 64) break;  // not terminating
                    const CodeEntry second = reader.PeekRun(nCurrent ^ 1, nModeLength + first.nLength);
                    if (second.nKind != kMatch || static_cast<unsigned>(second.nValue) >= 64) break;
                    nCodesLength = first.nLength + second.nLength;
                    nFirst = first.nValue;
                    nSecond = second.nValue;
                }
                if (nFirst < 1 || nSecond < 1 || nFirst + nSecond > nCap - nPix) break;
                reader.Take(nModeLength + nCodesLength);
                *pNext++ = Key(nPix + 1, nCurrent);
                pMarks[static_cast<unsigned>(nPix) ^ 7u] = 0x80;
                nPix += nFirst;
                *pNext++ = Key(nPix + 1, nCurrent ^ 1);
                pMarks[static_cast<unsigned>(nPix) ^ 7u] = 0x80;
                nPix += nSecond;
                last = LastCode::kHorizontal;
            } else if (bPasses && codes.FirstMode() == kMrPass) {
                if (!pass(false)) break;
                reader.TakeFirst(codes);
                if (!afterPass()) break;
            } else {
                break;
            }
        }
        // Each code moves a0 or changes the colour.
        if (nPix == nPixels && nCurrent == nColour) return LastCode::kNone;
        m_nB1 = static_cast<int>(pSearch - m_pRef);
        // The elements written here alternate and stand at least a pixel
        // apart (each code's run has one, but a vertical mode's right after
        // a pass, which writes none).
        AfterFastPath(before, static_cast<int>(pNext - m_pCur));
        nPixels = nPix;
        a0 = nPix + 1;
        nColour = nCurrent;
        return last;
    }

    // Carries out the run-length codes that come next on a line of them
    // (T.4's one-dimensional lines), exactly as the decoder's own path
    // would, while each is a terminating code of up to 8 bits
    // (reader.PeekShortRun) for a run of at least a pixel that fits the
    // line, and the line takes another element. Stops before the first code
    // it leaves to the caller. No pixels may be pending (make-up codes or
    // passes); none is carried out once the line holds kMaxWordLinePixels
    // pixels (FastCap). nRunColour: the colour of the next run; it is left
    // as the colour of the run after the last one carried out. Returns how
    // many it carried out.
    template <class Reader>
    [[gnu::always_inline]] int RunRuns(Reader& reader, int& nRunColour) {
        if (nPixels >= kMaxWordLinePixels) return 0;
        ElementKey* pNext = m_pCur + m_nNext;
        int nPix = nPixels;
        int nRunsColour = nRunColour;
        const int nCap = FastCap();
        const MarksBefore before = MarksBeforeFastPath();
        std::uint8_t* const pMarks = m_pMarks;
        for (;;) {
            const CodeEntry entry = reader.PeekShortRun(nRunsColour);
            const int nRun = entry.nValue;
            if (entry.nLength == 0 || nRun < 1 || nRun >= 64 || nRun > nCap - nPix) break;
            reader.Take(entry.nLength);
            *pNext++ = Key(nPix + 1, nRunsColour);
            pMarks[static_cast<unsigned>(nPix) ^ 7u] = 0x80;
            nPix += nRun;
            nRunsColour ^= 1;
        }
        const int nFirst = m_nNext;
        if (pNext == m_pCur + nFirst) return 0;
        // The runs' elements alternate and stand a pixel apart at least.
        AfterFastPath(before, static_cast<int>(pNext - m_pCur));
        nPixels = nPix;
        nRunColour = nRunsColour;
        return m_nNext - nFirst;
    }

    std::vector<Element> ReferenceLine() const {
        std::vector<Element> line;
        for (int k = 1; k <= m_nRefCount; ++k) line.push_back(Element{KeyPos(m_pRef[k]), m_pRef[k] & 1});
        return line;
    }

private:
    template <bool bResumed>
    [[gnu::always_inline]] int A1Searched(int nMode) {
        if (m_nB1 != kNotAlternating) [[likely]]
            return A1OnAlternatingLine(nMode);
        int b1 = 0;
        int b2 = 0;
        if constexpr (bResumed)
            FindB1B2Resumed(&b1, &b2);
        else
            FindB1B2(&b1, &b2);
        return A1(nMode, b1, b2);
    }
    // A1 and A1Resumed on a reference line whose elements alternate in
    // colour and stand at least a pixel apart, as those of valid data do.
    // Both searches then find the first element right of a0 whose colour
    // differs from the current colour: FindB1B2's always, and
    // FindB1B2Resumed's as a0 lies at most three pixels left of the last b1,
    // so that the elements before its point of resumption are at or left of
    // a0, or of the current colour. Every other element has that colour, so
    // the search steps two elements at a time, from where the last one found
    // b1, moved as the mode changes the colour: one element on after a
    // vertical mode at or right of b1 and after VL1 (the element before b1
    // then lies at or left of a1, one pixel left of b1), one back after VL2
    // or VL3, two on after a pass. Every element it steps over of the colour
    // it looks for lies at or left of a0, and stays so as a0 never falls.
    [[gnu::always_inline]] int A1OnAlternatingLine(int nMode) {
        const int k = WalkToB1(m_nB1, Key(a0, 3));
        // The terminator and the keys behind it have colour codes 2 and 3:
        // the key itself tells, without the terminator's index.
        if ((m_pRef[k] & 2) != 0) [[unlikely]]
            return A1AtTerminator(nMode, k);
        const ModeMove move = kModeMoves[nMode & 15];
        m_nB1 = k + move.nStep;  // at most the index behind the terminator
        if (nMode == kMrPass) return KeyPos(m_pRef[k + 1]);
        return KeyPos(m_pRef[k]) + move.nOffset;
    }
    // From element k on, two at a time, the first element whose key lies
    // above nLast (the keys after the line stop the walk).
    [[gnu::always_inline]] static const ElementKey* WalkToB1(const ElementKey* p, ElementKey nLast) {
        if (*p <= nLast) [[unlikely]] {
            do p += 2;
            while (*p <= nLast);
        }
        return p;
    }
    [[gnu::always_inline]] int WalkToB1(int k, ElementKey nLast) const {
        return static_cast<int>(WalkToB1(m_pRef + k, nLast) - m_pRef);
    }
    // The same once the search has reached the terminator (k: its index or
    // one of the keys behind it): b1 and b2 are the terminator. Once the
    // next search would start behind the terminator, every element lies at
    // or left of a0, and each search finds the terminator: it then starts
    // right behind it.
    int A1AtTerminator(int nMode, int k) {
        const int kNext = k + kModeMoves[nMode & 15].nStep;
        m_nB1 = kNext <= m_nRefCount + 1 ? kNext : m_nRefCount + 1;
        return KeyPos(m_pRef[m_nRefCount]) + kVerticalOffset[nMode & 15];
    }

    static constexpr std::array<ModeMove, 16> kModeMoves = MakeModeMoves();

    // Writes the keys behind a line's terminator (at index nEnd).
    static void EndKeys(ElementKey* pLine, int nEnd) {
        for (int i = 1; i <= kKeysAfterLine; ++i) pLine[nEnd + i] = kKeyAfterLine;
    }
    // Whether an element breaks a line's alternation (colours that take
    // turns, elements at least a pixel apart) after the one before it: its
    // key then lies less than 3 above that one's, or has its colour. In the
    // top bit.
    static std::uint32_t Breaks(ElementKey nBefore, ElementKey key) {
        const auto nKey = static_cast<std::uint32_t>(key);
        const auto nPrior = static_cast<std::uint32_t>(nBefore);
        return (nKey - nPrior - 3) | ((nKey ^ nPrior ^ 1) << 31);
    }
    // Appends an element to the line (which has room for it) and marks it
    // (the first is marked when the line is written, as the colour before
    // it may still change).
    void Record(ElementKey key) {
        if (m_nNext > 1) {
            const ElementKey nBefore = m_pCur[m_nNext - 1];
            m_nBroken |= Breaks(nBefore, key);
            if (HasMark(key)) m_pMarks[MarkByte(key)] ^= Change(nBefore, key);
        }
        m_pCur[m_nNext++] = key;
    }
    // The fast paths (RunModes, RunRuns) take a run only up to this many
    // pixels: so far the line has room for every element, as each comes
    // with a pixel at least, and each element has its mark's byte.
    int FastCap() const {
        const int nElementRoom = nPixels + (kMaxRunsPerLine + 1 - m_nNext);
        const int nCap = m_nCap < nElementRoom ? m_nCap : nElementRoom;
        return nCap < kMaxWordLinePixels ? nCap : kMaxWordLinePixels;
    }
    // The fast paths write 0x80 for each element they record, which holds
    // for every one but their first: each lies at least a pixel right of
    // the one before and has the other colour. The first may stand where
    // an element of the line stands already, right behind its pixels; its
    // mark is put right afterwards from that byte as it was before.
    struct MarksBefore {
        int nFirst;           // the index of the first element a fast path records
        std::uint8_t nMark;   // the mark right behind the line's pixels
    };
    MarksBefore MarksBeforeFastPath() const {
        return MarksBefore{m_nNext, m_pMarks[static_cast<unsigned>(nPixels) ^ 7u]};
    }
    // Once a fast path has recorded the elements up to index nNext (not
    // included): its first one's mark and whether the line still
    // alternates.
    void AfterFastPath(MarksBefore before, int nNext) {
        m_nNext = nNext;
        const int nFirst = before.nFirst;
        if (nNext == nFirst) return;
        const ElementKey key = m_pCur[nFirst];
        const bool bBehindPixels = KeyPos(key) == nPixels + 1;
        std::uint8_t nMark = bBehindPixels ? before.nMark : std::uint8_t{0};
        if (nFirst > 1) {
            nMark ^= Change(m_pCur[nFirst - 1], key);
            m_nBroken |= Breaks(m_pCur[nFirst - 1], key);
        }
        m_pMarks[MarkByte(key)] = nMark;
    }
    // The first element from k on that lies right of a0, the terminator at
    // the latest.
    int RightOf(int k) const {
        const ElementKey nLast = Key(a0, 3);
        while (m_pRef[k] <= nLast) ++k;
        return k < m_nRefCount ? k : m_nRefCount;
    }
    // b1 from element k on: the first whose colour differs from the current
    // colour (the terminator's colour code stops the walk); b2 the one after
    // it, or b1 again at the terminator. Returns where the search stopped:
    // b2's index, or the terminator's.
    int TakeB1B2(int k, int* b1, int* b2) const {
        while ((m_pRef[k] & 3) == nColour) ++k;
        const int nStop = k < m_nRefCount ? k + 1 : k;
        *b1 = KeyPos(m_pRef[k]);
        *b2 = KeyPos(m_pRef[nStop]);
        return nStop;
    }
    // The limit on a line's pixels: the line's own and what the page still
    // takes.
    int LineCap(const PixelWriter& writer) const {
        const std::uint64_t nRoom = writer.Room();
        return nRoom < static_cast<std::uint64_t>(m_nLineLimit) ? static_cast<int>(nRoom) : m_nLineLimit;
    }
    // A run that crosses the line's limit (dropped) or the page's (kept, to
    // be cut where the page ends when the line is written; it ends the
    // decode).
    [[gnu::always_inline]] bool PutRunAtLimit(int n, int nRunColour, bool bRecord) {
        if (!Fits(n)) return false;
        if (bRecord) {
            if (m_nNext > kMaxRunsPerLine) return false;
            Record(Key(nPixels + 1, nRunColour));
        } else if (nPixels == 0) {
            m_nLead = nRunColour;
        }
        nPixels += n;
        return false;
    }

    ElementKey* m_pCur;
    ElementKey* m_pRef;
    std::uint8_t* m_pMarks;
    const int m_nLineLimit;
    int m_nCap = 0;          // pixels this line may reach
    int m_nRefCount = 0;     // index of the reference line's terminator (0: no line)
    int m_nNext = 1;         // index of the next element of the current line
    int m_nLead = 0;         // colour of pixels before the line's first element
    std::uint32_t m_nBroken = 0;  // top bit: the line's elements do not alternate (Breaks)
    int m_nRefIndex = 1;     // T.6: where the last b1 search stopped
    int m_nSearchStart = 1;  // T.4: every element before it lies at or left of m_nSearchA0
    int m_nSearchA0 = 0;
    // Where the next search on an alternating reference line starts
    // (A1OnAlternatingLine); kNotAlternating while the reference line's
    // elements do not alternate.
    static constexpr int kNotAlternating = -1;
    int m_nB1 = kNotAlternating;
};

}  // namespace qm
