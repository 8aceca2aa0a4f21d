/*
 * Draws a fixed three-page sample document (an invoice, a form and an illustrated report) as
 * bitmaps, with no input files. A page function creates a blank Bitmap and its own seeded
 * generator, then works mostly down the page, passing a running y from one block to the next.
 * Paragraph returns the y where the following block may start, so a changed line count moves what
 * is placed from that value. Painting order matters, because later shapes cover earlier ones.
 * Random draws are taken in sequence, so an added or removed draw changes the later random content
 * of that page.
 */
#include "emulator/sample_document.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

namespace qm::emulator {

namespace {

// 5 x 7 glyphs: seven rows, the leftmost pixel in bit 4.
using Glyph = std::array<std::uint8_t, 7>;

// The table is built once, on the first call, and shared by later calls. A character without an
// entry is legal: DrawText leaves a blank cell for it, which is how spaces work.
const std::map<char, Glyph>& Font() {
    static const std::map<char, Glyph> font = {
        {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
        {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
        {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
        {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
        {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
        {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
        {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
        {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
        {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
        {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
        {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
        {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
        {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
        {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}}, {'b', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}},
        {'c', {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E}}, {'d', {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}},
        {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}}, {'f', {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}},
        {'g', {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E}}, {'h', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}},
        {'i', {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}}, {'j', {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C}},
        {'k', {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}}, {'l', {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
        {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}}, {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
        {'o', {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}}, {'p', {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}},
        {'q', {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01}}, {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
        {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}}, {'t', {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}},
        {'u', {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}}, {'v', {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}},
        {'w', {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A}}, {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
        {'y', {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E}}, {'z', {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}},
        {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
        {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
        {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
        {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
        {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
        {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
        {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
        {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
        {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
        {'&', {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}}, {'\'', {0x0C, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00}},
        {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}}, {'$', {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04}},
        {'*', {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    };
    return font;
}

// Left and right margin in pixels, shared by all the pages. Most x positions are offsets from it,
// so changing it shifts whole layouts.
constexpr int kMargin = 130;
// One font pixel becomes a 3 x 3 block, so characters follow each other every 6 * 3 = 18 pixels:
// 15 of letter and 3 of gap.
constexpr int kBody = 3;        // body text scale: 15 x 21 pixel letters
// Body letters are 21 pixels tall, which leaves 15 blank rows between lines.
constexpr int kLineStep = 36;   // body line pitch

// A small deterministic generator (the pages must not depend on the library's rand()).
class Lcg {
public:
    // The same seed gives the same sequence, so the seed fixes all the random content of a page.
    explicit Lcg(std::uint32_t seed) : state_(seed) {}
    std::uint32_t Next() {
        // Unsigned arithmetic wraps modulo 2^32, which is the modulus the generator relies on; a
        // signed type would make the overflow undefined.
        state_ = state_ * 1664525u + 1013904223u;
        // The low bits of a generator with a power-of-two modulus repeat after short cycles, so
        // the lowest 8 are dropped and 24 remain. Seed 1001 gives state 2680093748 and returns
        // 10469116.
        return state_ >> 8;
    }
    // Returns 0 to n - 1. n must be positive: zero would divide by zero.
    int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }

private:
    std::uint32_t state_;
};

// Words for the filler text. They must start with a lower-case ASCII letter, because Paragraph
// capitalises by arithmetic on the first character, and use characters that Font() holds. Adding,
// removing or reordering entries changes the text of every paragraph.
const char* const kWords[] = {
    "the", "of", "and", "to", "in", "for", "is", "on", "that", "by", "this", "with", "you", "it",
    "not", "or", "be", "are", "from", "at", "as", "your", "all", "have", "new", "more", "an",
    "was", "we", "will", "can", "us", "about", "if", "page", "my", "has", "free", "but", "our",
    "one", "other", "do", "no", "information", "time", "they", "site", "he", "up", "may",
    "what", "which", "their", "news", "out", "use", "any", "there", "see", "only", "so", "his",
    "when", "contact", "here", "business", "who", "also", "now", "help", "get", "view",
    "online", "first", "been", "would", "how", "were", "me", "services", "some", "these",
    "click", "its", "like", "service", "than", "find", "price", "date", "back", "top",
    "people", "had", "list", "name", "just", "over", "state", "year", "day", "into", "email",
    "two", "health", "world", "next", "used", "go", "work", "last", "most", "products",
    "music", "buy", "data", "make", "them", "should", "product", "system", "post", "her",
    "city", "add", "policy", "number", "such", "please", "available", "copyright", "support",
    "message", "after", "best", "software", "then", "good", "video", "well", "where", "info",
    "rights", "public", "books", "high", "school", "through", "each", "links", "she", "review",
    "years", "order", "very", "privacy", "book", "items", "company", "read", "group", "need",
    "many", "user", "said", "does", "set", "under", "general", "research", "university",
    "january", "mail", "full", "map", "reviews", "program", "life", "know", "games", "way",
    "days", "management", "part", "could", "great", "united", "hotel", "real", "item",
    "international", "center", "must", "store", "travel", "comments", "made", "development",
    "report", "off", "member", "details", "line", "terms", "before", "hotels", "did", "send",
    "right", "type", "because", "local", "those", "using", "results", "office", "education",
    "national", "car", "design", "take", "posted", "internet", "address", "community",
    "within", "states", "area", "want", "phone", "shipping", "reserved", "subject", "between",
    "forum", "family", "long", "based", "code", "show", "even", "black", "check", "special",
};

// Fills lines of running text between x0 and x1, starting at baseline row y.
// Returns the y below the paragraph.
int Paragraph(Bitmap& page, Lcg& rng, int x0, int x1, int y, int lines) {
    // The gap between words is as wide as one character cell, 18 pixels.
    const int space = 6 * kBody;
    // Kept outside the line loop, so a sentence may run across a line break without gaining a
    // capital in the middle.
    bool capital = true;
    for (int line = 0; line < lines; ++line) {
        bool last = line == lines - 1;
        // Only the first line is indented, by three spaces (54 pixels).
        int x = x0 + (line == 0 ? 3 * space : 0);
        // The last line stops at 40 to 84 percent of the width, so the paragraph ends raggedly.
        // With x0 = 130, x1 = 1110 and a draw of 20, the limit is 130 + 980 * 60 / 100 = 718.
        // Other lines take no draw here.
        int limit = last ? x0 + (x1 - x0) * (40 + rng.Below(45)) / 100 : x1;
        // Starting with a full stop means that a last line on which no word fits gets no stray
        // mark.
        char lastMark = '.';
        int lastEnd = x;
        while (true) {
            // The index range follows the size of the array, so new words are picked up without
            // another change.
            std::string word = kWords[rng.Below(static_cast<int>(std::size(kWords)))];
            if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            // One word in nine ends a sentence; of the others, one in twelve gets a comma. The
            // second draw happens only when the first one misses, so a word uses either two or
            // three draws in total.
            char mark = rng.Below(9) == 0 ? '.' : rng.Below(12) == 0 ? ',' : ' ';
            if (mark != ' ') word += mark;
            // Measured after the mark is added, so punctuation also has to fit within the limit.
            int w = TextWidth(word, kBody);
            // A word that does not fit is discarded, not carried to the next line. Its draws are
            // spent, but capital, lastMark and lastEnd still describe the last word that was
            // drawn.
            if (x + w > limit) break;
            DrawText(page, x, y, word, kBody);
            capital = mark == '.';
            lastMark = mark;
            lastEnd = x + w;
            x += w + space;
        }
        if (last && lastMark != '.') {
            // End the paragraph with a full stop (over a comma if there is one).
            int at = lastMark == ',' ? lastEnd - 5 * kBody : lastEnd + kBody;
            // TextWidth leaves out the gap after the last letter, so a trailing comma starts 15
            // pixels before lastEnd, while a new mark starts 3 pixels after it. Clearing the whole
            // 15 x 21 cell first removes the comma, which would otherwise show around the full
            // stop.
            page.FillRect(at, y, 5 * kBody, 7 * kBody, false);
            DrawText(page, at, y, ".", kBody);
        }
        y += kLineStep;
    }
    // Adds half a line of space after the paragraph. Three lines starting at 640 return 640 + 3 *
    // 36 + 18 = 766, whatever words were chosen.
    return y + kLineStep / 2;
}

// Bresenham's line in integers, stamping a square pen at each step. Both end points are included,
// and equal end points give a single stamp.
void DrawLine(Bitmap& page, int x0, int y0, int x1, int y1, int thickness) {
    // dy is held as a negative number, so err can combine both axes by addition alone.
    int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    while (true) {
        // The pen is centred on the point; with an even thickness it reaches one pixel further
        // left and up. A thickness of 4 covers x0 - 2 to x0 + 1.
        page.FillRect(x0 - thickness / 2, y0 - thickness / 2, thickness, thickness);
        if (x0 == x1 && y0 == y1) break;
        // Both tests use the error from before this step, so one step can move diagonally. From
        // (0,0) to (2,1) the pen visits (0,0), (1,1) and (2,1).
        int e2 = 2 * err;
        if (e2 >= dy) { err += dy; x0 += sx; }
        if (e2 <= dx) { err += dx; y0 += sy; }
    }
}

// Draws one horizontal run per row, 2r + 1 rows in all. With r = 5 and y = 3, half is 4 and the
// run is 9 pixels wide. Passing black = false cuts a white hole in something already drawn.
void FillCircle(Bitmap& page, int cx, int cy, int r, bool black = true) {
    for (int y = -r; y <= r; ++y) {
        int half = static_cast<int>(std::sqrt(static_cast<double>(r * r - y * y)));
        page.FillRect(cx - half, cy + y, 2 * half + 1, 1, black);
    }
}

// A flat grey tone drawn as a regular screen (for shaded form areas).
void Shade(Bitmap& page, int x, int y, int w, int h, int step) {
    for (int yy = y; yy < y + h; yy += step) {
        // Every second row of dots is shifted by half a step, which gives a staggered screen
        // instead of straight columns. A step of 4 sets about one pixel in sixteen. The step must
        // be positive, as it is both divisor and loop increment.
        for (int xx = x + ((yy / step) % 2) * (step / 2); xx < x + w; xx += step) page.Set(xx, yy);
    }
}

void Footer(Bitmap& page, int number) {
    page.FillRect(kMargin, kSampleHeight - 150, kSampleWidth - 2 * kMargin, 2);
    DrawText(page, kMargin, kSampleHeight - 130, "Quelmorn Trading Co.  -  12 Harbour Road, Port Elden  -  Tel 0155 2040 118", 2);
    std::string label = "Page " + std::to_string(number) + " of " + std::to_string(kSamplePages);
    // Subtracting the measured width keeps the label flush with the right margin however many
    // digits the numbers have.
    DrawText(page, kSampleWidth - kMargin - TextWidth(label, 2), kSampleHeight - 130, label, 2);
}

void Letterhead(Bitmap& page) {
    // Logo: a ring with a bar through it, next to the company name.
    FillCircle(page, kMargin + 60, 170, 60);
    FillCircle(page, kMargin + 60, 170, 38, false);
    page.FillRect(kMargin + 10, 160, 100, 20);
    DrawText(page, kMargin + 150, 120, "QUELMORN TRADING CO.", 6);
    DrawText(page, kMargin + 152, 190, "Office supplies  -  Print & Paper  -  Since 1987", 3);
    page.FillRect(kMargin, 250, kSampleWidth - 2 * kMargin, 6);
    page.FillRect(kMargin, 262, kSampleWidth - 2 * kMargin, 2);
}

Bitmap InvoicePage() {
    Bitmap page(kSampleWidth, kSampleHeight);
    Lcg rng(1001);
    Letterhead(page);
    const int right = kSampleWidth - kMargin;

    // Recipient and invoice data.
    int y = 330;
    for (const char* line : {"Harrow & Lisle Ltd.", "Accounts Department", "48 Mill Street",
                             "Westbury WB4 7QT"}) {
        DrawText(page, kMargin, y, line, kBody);
        y += kLineStep;
    }
    DrawFrame(page, 1020, 320, right - 1020, 170, 3);
    DrawText(page, 1045, 340, "INVOICE No.   2024-0137", kBody);
    DrawText(page, 1045, 385, "Date:         13/12/2024", kBody);
    DrawText(page, 1045, 430, "Customer:     HL-0042", kBody);

    DrawText(page, kMargin, 540, "INVOICE", 8);
    y = Paragraph(page, rng, kMargin, right, 640, 3);

    // Item table with a dark header band.
    const int cols[] = {kMargin, kMargin + 110, kMargin + 860, kMargin + 1040, kMargin + 1260, right};
    const char* heads[] = {"ITEM", "DESCRIPTION", "QTY", "PRICE", "AMOUNT"};
    int top = y + 10;
    page.FillRect(kMargin, top, right - kMargin, 50);
    // The headings are painted white, so the black band has to be there first.
    for (int c = 0; c < 5; ++c) DrawText(page, cols[c] + 14, top + 14, heads[c], kBody, false);
    const char* items[] = {"Copier paper A4 80g, box of 5 reams", "Toner cartridge, black",
                           "Archive boxes, brown", "Ring binders 2-ring, blue", "Envelopes C5 window",
                           "Stapler, heavy duty", "Staples 24/6, 1000", "Desk organiser, steel mesh"};
    int row = top + 50;
    int total = 0;
    for (int i = 0; i < 8; ++i) {
        // Quantity (1 to 12) and price (150 to 4949 cents) are drawn in separate statements, which
        // fixes the order of the draws.
        int qty = 1 + rng.Below(12);
        int price = 150 + rng.Below(4800);
        // Money stays in whole cents, so the sums are exact. The largest line is 12 * 4949 =
        // 59388, far inside the range of int.
        int amount = qty * price;
        total += amount;
        auto money = [](int cents) {
            char text[32];
            // The two-digit padding keeps the zero in small cent values: 1205 becomes 12.05.
            std::snprintf(text, sizeof text, "%d.%02d", cents / 100, cents % 100);
            return std::string(text);
        };
        DrawText(page, cols[0] + 14, row + 16, std::to_string(i + 1), kBody);
        DrawText(page, cols[1] + 14, row + 16, items[i], kBody);
        std::string q = std::to_string(qty), p = money(price), a = money(amount);
        // Numbers are right-aligned, 14 pixels short of the next column's edge, so their digits
        // line up.
        DrawText(page, cols[3] - 14 - TextWidth(q, kBody), row + 16, q, kBody);
        DrawText(page, cols[4] - 14 - TextWidth(p, kBody), row + 16, p, kBody);
        DrawText(page, cols[5] - 14 - TextWidth(a, kBody), row + 16, a, kBody);
        row += 56;
        page.FillRect(kMargin, row, right - kMargin, 1);
    }
    // The frame and column rules come after the loop, because their height depends on where the
    // last row ended.
    DrawFrame(page, kMargin, top, right - kMargin, row - top, 3);
    for (int c = 1; c < 5; ++c) page.FillRect(cols[c], top, 2, row - top);

    // Totals box.
    char text[64];
    std::snprintf(text, sizeof text, "%d.%02d", total / 100, total % 100);
    int boxTop = row + 30;
    DrawFrame(page, cols[3], boxTop, right - cols[3], 170, 3);
    DrawText(page, cols[3] + 20, boxTop + 20, "Net", kBody);
    DrawText(page, right - 20 - TextWidth(text, kBody), boxTop + 20, text, kBody);
    // A fifth of the net sum, rounded down to a whole cent: 12347 gives 2469. The total below adds
    // this rounded value, so the three printed figures agree.
    int vat = total / 5;
    std::snprintf(text, sizeof text, "%d.%02d", vat / 100, vat % 100);
    DrawText(page, cols[3] + 20, boxTop + 65, "VAT 20%", kBody);
    DrawText(page, right - 20 - TextWidth(text, kBody), boxTop + 65, text, kBody);
    page.FillRect(cols[3], boxTop + 108, right - cols[3], 3);
    std::snprintf(text, sizeof text, "%d.%02d", (total + vat) / 100, (total + vat) % 100);
    DrawText(page, cols[3] + 20, boxTop + 122, "TOTAL", kBody);
    DrawText(page, right - 20 - TextWidth(text, kBody), boxTop + 122, text, kBody);

    // This text runs beside the totals box, ending 60 pixels short of its left edge.
    y = Paragraph(page, rng, kMargin, cols[3] - 60, boxTop + 10, 5);
    // Continue below whichever reaches lower, the text or the box. Five lines end at boxTop + 208,
    // so here the text decides; with fewer lines the box would.
    y = std::max(y, boxTop + 200) + 30;
    DrawText(page, kMargin, y, "Payment within 30 days to account 4411 0287 6650, sort code 20-44-17.", kBody);
    y = Paragraph(page, rng, kMargin, right, y + 70, 4);

    // Signature: a pen stroke over a rule.
    int sy = y + 120;
    int px = kMargin + 20, py = sy;
    for (int x = 0; x <= 420; x += 4) {
        int nx = kMargin + 20 + x;
        // The product of sine and cosine stays within 28 pixels of sy, so the stroke keeps clear
        // of the rule 50 pixels below.
        int ny = sy + static_cast<int>(28 * std::sin(x / 23.0) * std::cos(x / 71.0));
        // Joining each point to the previous one leaves no gaps on steep parts. The first pass
        // starts and ends at the same point and leaves one dot.
        DrawLine(page, px, py, nx, ny, 4);
        px = nx;
        py = ny;
    }
    page.FillRect(kMargin, sy + 50, 520, 2);
    DrawText(page, kMargin, sy + 64, "M. Quelmorn, Accounts", kBody);
    Footer(page, 1);
    return page;
}

Bitmap FormPage() {
    Bitmap page(kSampleWidth, kSampleHeight);
    Lcg rng(2002);
    const int right = kSampleWidth - kMargin;
    DrawText(page, kMargin, 110, "ACCOUNT APPLICATION FORM", 6);
    DrawText(page, kMargin, 180, "Please complete in block capitals and return to the address overleaf.", kBody);
    page.FillRect(kMargin, 230, right - kMargin, 5);

    // Section header bands.
    auto section = [&](int y, const std::string& title) {
        page.FillRect(kMargin, y, right - kMargin, 44);
        DrawText(page, kMargin + 16, y + 11, title, kBody, false);
    };
    // A labelled field with handwriting-like block letters inside.
    auto field = [&](int x, int y, int w, const std::string& label, const std::string& value) {
        DrawText(page, x, y, label, 2);
        // The box starts 22 pixels below y, under the small label, and the whole field takes 78
        // rows. Rows of fields 100 apart therefore have 22 pixels between them.
        DrawFrame(page, x, y + 22, w, 56, 2);
        if (!value.empty()) DrawText(page, x + 14, y + 40, value, kBody);
    };
    // A comb field: one box per character.
    auto comb = [&](int x, int y, const std::string& label, const std::string& value, int boxes) {
        DrawText(page, x, y, label, 2);
        for (int i = 0; i < boxes; ++i) {
            // Boxes are 41 wide at a pitch of 40, so neighbours overlap by one pixel and share a
            // wall.
            DrawFrame(page, x + i * 40, y + 22, 41, 56, 2);
            // Spare boxes stay empty, and characters beyond the last box are dropped. A space in
            // the value uses up a box that looks blank.
            if (i < static_cast<int>(value.size())) {
                DrawText(page, x + i * 40 + 13, y + 40, std::string(1, value[static_cast<std::size_t>(i)]), kBody);
            }
        }
    };
    auto checkbox = [&](int x, int y, const std::string& label, bool checked) {
        DrawFrame(page, x, y, 34, 34, 3);
        if (checked) {
            // The cross reaches from 6 to 28 in a box of 34, so even with the 4-pixel pen it does
            // not touch the frame.
            DrawLine(page, x + 6, y + 6, x + 28, y + 28, 4);
            DrawLine(page, x + 28, y + 6, x + 6, y + 28, 4);
        }
        DrawText(page, x + 48, y + 7, label, kBody);
    };

    section(270, "1  APPLICANT");
    field(kMargin, 335, 700, "Surname", "HARROW");
    field(kMargin + 740, 335, right - kMargin - 740, "First names", "EDITH MARGARET");
    field(kMargin, 435, right - kMargin, "Company", "HARROW & LISLE LTD.");
    field(kMargin, 535, right - kMargin, "Street address", "48 MILL STREET");
    field(kMargin, 635, 700, "Town", "WESTBURY");
    comb(kMargin + 740, 635, "Postcode", "WB4 7QT", 8);
    comb(kMargin, 735, "Telephone", "01554062771", 12);
    field(kMargin + 740, 735, right - kMargin - 740, "Date of birth", "02/05/1961");

    section(860, "2  ACCOUNT TYPE");
    checkbox(kMargin + 10, 930, "Standard", false);
    checkbox(kMargin + 420, 930, "Business", true);
    checkbox(kMargin + 830, 930, "Trade (VAT registered)", true);
    checkbox(kMargin + 10, 990, "Monthly statement", true);
    checkbox(kMargin + 420, 990, "Paperless billing", false);
    checkbox(kMargin + 830, 990, "Credit limit review", false);

    section(1070, "3  DELIVERY SCHEDULE");
    const int cols[] = {kMargin, kMargin + 300, kMargin + 600, kMargin + 900, kMargin + 1200, right};
    const char* heads[] = {"Day", "Morning", "Afternoon", "Contact", "Notes"};
    const char* days[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};
    int top = 1140;
    for (int c = 0; c < 5; ++c) DrawText(page, cols[c] + 12, top + 14, heads[c], kBody);
    page.FillRect(kMargin, top + 50, right - kMargin, 3);
    for (int r = 0; r < 5; ++r) {
        int y = top + 53 + r * 54;
        DrawText(page, cols[0] + 12, y + 16, days[r], kBody);
        for (int c = 1; c < 3; ++c) {
            // Ten draws are taken here, before the declaration text, so changing the number of
            // rows or columns also changes that paragraph's words.
            if (rng.Below(2) == 0) DrawText(page, cols[c] + 110, y + 16, "X", kBody);
        }
        if (r % 2 == 0) DrawText(page, cols[3] + 12, y + 16, "Reception", kBody);
        if (r == 3) DrawText(page, cols[4] + 12, y + 16, "rear gate", kBody);
        page.FillRect(kMargin, y + 54, right - kMargin, 1);
    }
    // Must use the same 53 and 54 as the row positions above. It comes to 1463, which leaves 37
    // pixels before the next section band at 1500.
    int bottom = top + 53 + 5 * 54;
    DrawFrame(page, kMargin, top, right - kMargin, bottom - top, 3);
    for (int c = 1; c < 5; ++c) page.FillRect(cols[c], top, 2, bottom - top);

    section(1500, "4  DECLARATION");
    int y = Paragraph(page, rng, kMargin, right, 1570, 4);
    field(kMargin, y, 900, "Signature", "");
    // Three joined strokes stand in for a signature; their y offsets, 36 to 66, lie inside the
    // field's box, which covers 22 to 77.
    DrawLine(page, kMargin + 40, y + 62, kMargin + 160, y + 36, 4);
    DrawLine(page, kMargin + 160, y + 36, kMargin + 240, y + 66, 4);
    DrawLine(page, kMargin + 240, y + 66, kMargin + 420, y + 40, 4);
    field(kMargin + 940, y, right - kMargin - 940, "Date", "09/12/2024");

    // Office use: a shaded panel with empty fields.
    int panel = y + 120;
    DrawFrame(page, kMargin, panel, right - kMargin, 170, 3);
    // The shading is inset by the frame's 3 pixels on each side. It has to come before the white
    // patches below, which clear room for the text and the entry boxes.
    Shade(page, kMargin + 3, panel + 3, right - kMargin - 6, 164, 4);
    page.FillRect(kMargin + 20, panel + 16, TextWidth("FOR OFFICE USE ONLY", kBody) + 20, 40, false);
    DrawText(page, kMargin + 30, panel + 26, "FOR OFFICE USE ONLY", kBody);
    for (int i = 0; i < 3; ++i) {
        int fx = kMargin + 20 + i * 480;
        page.FillRect(fx, panel + 80, 440, 70, false);
        DrawFrame(page, fx, panel + 80, 440, 70, 2);
        DrawText(page, fx + 10, panel + 88, i == 0 ? "Account no." : i == 1 ? "Approved by" : "Limit", 2);
    }
    Footer(page, 2);
    return page;
}

// The "photograph": a landscape in continuous tone, 0 (black) to 1 (white).
double PhotoTone(double u, double v) {
    // u runs left to right and v top to bottom, each from 0 to 1. The layers go from back to
    // front, and a later one replaces the tone of those behind it.
    double tone = 0.55 + 0.4 * v;  // sky: lighter towards the horizon
    double sun = std::hypot(u - 0.72, v - 0.25);
    // A flat bright disc with a halo around it. The halo adds 0.25 at the edge of the disc and
    // fades to nothing at distance 0.2; halfway, at 0.145, it adds 0.125.
    if (sun < 0.09) tone = 0.97;
    else if (sun < 0.2) tone = std::min(1.0, tone + 0.25 * (0.2 - sun) / 0.11);
    double ridge = 0.52 + 0.09 * std::sin(u * 9.0) + 0.05 * std::sin(u * 23.0 + 1.0);
    if (v > ridge) tone = 0.18 + 0.25 * (v - ridge) + 0.08 * std::sin(u * 40.0);
    // This edge lies between 0.67 and 0.77, while the ridge never goes below 0.66 on the page, so
    // a strip of the far hills remains visible everywhere.
    double near = 0.72 + 0.05 * std::sin(u * 5.0 + 2.0);
    if (v > near) tone = 0.08 + 0.55 * (v - near) * (0.6 + 0.4 * std::sin(u * 60.0 + v * 30.0));
    double tree = std::abs(u - 0.22);
    // A dark wedge that widens downwards, from a half-width of 0.012 at v = 0.35 to about 0.034
    // near v = 0.8. It is tested last so that it stands in front of hills and foreground.
    if (v > 0.35 && v < 0.8 && tree < 0.012 + (v - 0.35) * 0.05 && v < near + 0.05) tone = 0.05;
    return std::clamp(tone, 0.0, 1.0);
}

void Halftone(Bitmap& page, int x0, int y0, int w, int h) {
    // Floyd-Steinberg error diffusion, serpentine order.
    std::vector<double> cur(static_cast<std::size_t>(w) + 2), next(static_cast<std::size_t>(w) + 2);
    // Pixel x is kept at index x + 1. The extra entry at either end takes the error pushed past
    // the edges, so the loop needs no bounds checks.
    for (int x = 0; x < w; ++x) cur[static_cast<std::size_t>(x) + 1] = PhotoTone(double(x) / w, 0.0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The next row must hold its own tones before this row is processed, because the
            // errors are added on top of them.
            next[static_cast<std::size_t>(x) + 1] = PhotoTone(double(x) / w, double(y + 1) / h);
        }
        next[0] = next[static_cast<std::size_t>(w) + 1] = 0;
        // Alternate rows run in opposite directions, which avoids the slanted patterns that a
        // fixed direction tends to produce.
        bool leftToRight = y % 2 == 0;
        for (int i = 0; i < w; ++i) {
            int x = leftToRight ? i : w - 1 - i;
            int dir = leftToRight ? 1 : -1;
            std::size_t k = static_cast<std::size_t>(x) + 1;
            double old = cur[k];
            double value = old < 0.5 ? 0.0 : 1.0;
            // Only dark pixels are written, so the area must be white beforehand.
            if (value == 0.0) page.Set(x0 + x, y0 + y);
            double err = old - value;
            // The shares add up to 16/16, which preserves the average tone apart from losses at
            // the borders. An old value of 0.3 becomes black with error 0.3: 0.13125 goes ahead,
            // 0.05625 below and behind, 0.09375 straight below and 0.01875 below and ahead.
            cur[static_cast<std::size_t>(static_cast<int>(k) + dir)] += err * 7 / 16;
            next[static_cast<std::size_t>(static_cast<int>(k) - dir)] += err * 3 / 16;
            next[k] += err * 5 / 16;
            next[static_cast<std::size_t>(static_cast<int>(k) + dir)] += err * 1 / 16;
        }
        // The row with the collected errors becomes the current one; the old buffer is refilled on
        // the next pass.
        std::swap(cur, next);
    }
}

Bitmap ReportPage() {
    Bitmap page(kSampleWidth, kSampleHeight);
    Lcg rng(3003);
    const int right = kSampleWidth - kMargin;
    DrawText(page, kMargin, 110, "SITE REPORT", 6);
    DrawText(page, kMargin, 180, "North Elden storage depot  -  survey of 2 December 2024", kBody);
    page.FillRect(kMargin, 230, right - kMargin, 5);

    int y = Paragraph(page, rng, kMargin, right, 280, 6);

    // Photograph with a frame and a caption.
    int photoW = 1100, photoH = 720;
    int px = (kSampleWidth - photoW) / 2;
    Halftone(page, px, y + 10, photoW, photoH);
    DrawFrame(page, px - 6, y + 4, photoW + 12, photoH + 12, 3);
    // Moves past the photograph and its frame. The frame ends 736 pixels below the old y, so the
    // caption starts 24 pixels under it.
    y += photoH + 40;
    std::string caption = "Figure 1. View of the depot from the east gate, looking west.";
    DrawText(page, (kSampleWidth - TextWidth(caption, 2)) / 2, y, caption, 2);
    y += 60;

    // Two columns of text.
    int mid = kSampleWidth / 2;
    // Both columns start at the same y but share one generator, so swapping these two calls would
    // change the words in each.
    int left = Paragraph(page, rng, kMargin, mid - 30, y, 12);
    int rightEnd = Paragraph(page, rng, mid + 30, right, y, 10);
    page.FillRect(mid - 1, y - 10, 2, std::max(left, rightEnd) - y - 10);
    // The longer column sets where the closing box goes. Here that is the left one, with 12 lines
    // against 10.
    y = std::max(left, rightEnd) + 10;

    DrawFrame(page, kMargin, y, right - kMargin, 120, 3);
    DrawText(page, kMargin + 20, y + 20, "Inspected by: R. Teale       Ref: NED-24-117", kBody);
    DrawText(page, kMargin + 20, y + 66, "Status: satisfactory, no action required.", kBody);
    Footer(page, 3);
    return page;
}

}  // namespace

// x and y give the top left corner of the first letter, and the text grows right and down from
// there. Only the lit pixels of a glyph are painted, so the background shows through. There is no
// wrapping, and a line break counts as a blank cell.
void DrawText(Bitmap& page, int x, int y, const std::string& text, int scale, bool black) {
    const auto& font = Font();
    for (char c : text) {
        auto it = font.find(c);
        if (it != font.end()) {
            for (int row = 0; row < 7; ++row) {
                for (int col = 0; col < 5; ++col) {
                    // Column 0 tests bit 4 and column 4 tests bit 0.
                    if ((it->second[static_cast<std::size_t>(row)] >> (4 - col)) & 1) {
                        page.FillRect(x + col * scale, y + row * scale, scale, scale, black);
                    }
                }
            }
        }
        // The advance happens even for characters without a glyph, which keeps positions in step
        // with TextWidth.
        x += 6 * scale;
    }
}

int TextWidth(const std::string& text, int scale) {
    // Counts 6 units per character less the gap after the last one, so five characters at scale 3
    // measure 5 * 18 - 3 = 87. Empty text needs its own case, or the result would be negative.
    return text.empty() ? 0 : static_cast<int>(text.size()) * 6 * scale - scale;
}

// The border lies wholly inside the w x h rectangle, and the interior is left untouched. A 41 x 56
// frame of thickness 2 leaves 37 x 52 free.
void DrawFrame(Bitmap& page, int x, int y, int w, int h, int thickness) {
    page.FillRect(x, y, w, thickness);
    page.FillRect(x, y + h - thickness, w, thickness);
    page.FillRect(x, y, thickness, h);
    page.FillRect(x + w - thickness, y, thickness, h);
}

// Pages are numbered from 1 and drawn afresh on each call. As each has its own seed, a page looks
// the same whether it is made alone or with the others.
Bitmap MakeSamplePage(int number) {
    switch (number) {
        case 1: return InvoicePage();
        case 2: return FormPage();
        case 3: return ReportPage();
        default: throw PageError("the sample document has no page " + std::to_string(number));
    }
}

std::vector<Bitmap> MakeSampleDocument() {
    std::vector<Bitmap> pages;
    // Page n ends up at index n - 1. Every number up to kSamplePages needs a case in
    // MakeSamplePage, otherwise its PageError leaves this function and no pages are returned.
    for (int n = 1; n <= kSamplePages; ++n) pages.push_back(MakeSamplePage(n));
    return pages;
}

}  // namespace qm::emulator
