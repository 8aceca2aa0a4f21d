#include "scripted_device.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* ---- pages ---------------------------------------------------------------
 * Each line is 108 segments of 16 pixels: a white run of 2 to 10, then a
 * black run making up the 16, varying with page, line and segment. */
#define SEGMENTS (SCRIPTED_WIDTH / 16)

static int white_run(int page, int y, int segment) {
    return 2 + (page * 7 + y * 3 + segment * 5 + (y * segment) % 7) % 9;
}

int scripted_page_height(int page) { return 40 + 20 * page; }

int scripted_pixel(int page, int x, int y) {
    return x % 16 >= white_run(page, y, x / 16);
}

/* The T.4 one-dimensional codes of the runs the pages use. */
static const char* const kWhite[11] = {0, 0, "0111", "1000", "1011", "1100", "1110", "1111", "10011", "10100", "00111"};
static const char* const kBlack[15] = {0, 0, 0, 0, 0, 0, "0010", "00011", "000101", "000100", "0000100", "0000101",
                                       "0000111", "00000100", "00000111"};
static const char kEol[] = "000000000001";

typedef struct Buffer {
    unsigned char* bytes;
    size_t size;
    size_t capacity;
} Buffer;

static void buffer_add(Buffer* b, const void* data, size_t size) {
    if (b->size + size > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 256;
        while (capacity < b->size + size) capacity *= 2;
        unsigned char* grown = realloc(b->bytes, capacity);
        if (grown == NULL) abort();
        b->bytes = grown;
        b->capacity = capacity;
    }
    memcpy(b->bytes + b->size, data, size);
    b->size += size;
}

typedef struct Bits {
    Buffer buffer;
    int used; /* bits used in the last byte, 0..7 */
} Bits;

static void bits_add(Bits* bits, const char* code) {
    for (; *code; ++code) {
        if (bits->used == 0) {
            unsigned char zero = 0;
            buffer_add(&bits->buffer, &zero, 1);
        }
        /* The device sends each byte's bits least significant first. */
        if (*code == '1') bits->buffer.bytes[bits->buffer.size - 1] |= (unsigned char)(1u << bits->used);
        bits->used = (bits->used + 1) % 8;
    }
}

static Buffer coded_page(int page) {
    Bits bits = {{0, 0, 0}, 0};
    for (int y = 0; y < scripted_page_height(page); ++y) {
        bits_add(&bits, kEol);
        for (int s = 0; s < SEGMENTS; ++s) {
            const int white = white_run(page, y, s);
            bits_add(&bits, kWhite[white]);
            bits_add(&bits, kBlack[16 - white]);
        }
    }
    for (int i = 0; i < 6; ++i) bits_add(&bits, kEol);
    return bits.buffer;
}

/* ---- records -------------------------------------------------------------- */
typedef struct Chunk {
    Buffer bytes;
    int transfer; /* part of a transfer (CANCEL drops it) */
} Chunk;

#define MAX_CHUNKS 512

static struct {
    CRITICAL_SECTION lock;
    Chunk chunks[MAX_CHUNKS];
    int head, count;
    size_t offset; /* bytes of the head chunk already read */
    ScriptedMode mode;
    int next_sheet; /* the sheet a TREATERROR 1 goes on with */
    Buffer pages[SCRIPTED_PAGES + 1];
    Buffer jobs; /* command lines written, each ending in '\n' */
    QmTestDevice ops;
} g;

static void words(Buffer* b, const int* values, int count) {
    for (int i = 0; i < count; ++i) {
        unsigned char be[2] = {(unsigned char)((values[i] >> 8) & 0xFF), (unsigned char)(values[i] & 0xFF)};
        buffer_add(b, be, 2);
    }
}

static void queue(int code, const int* data_words, int count, const void* extra, size_t extra_size, int transfer) {
    if (g.count == MAX_CHUNKS) abort();
    Chunk* chunk = &g.chunks[(g.head + g.count) % MAX_CHUNKS];
    memset(chunk, 0, sizeof *chunk);
    chunk->transfer = transfer;
    const int header[3] = {code, 0, (int)(count * 2 + extra_size + 20)};
    buffer_add(&chunk->bytes, "%-123S", 6);
    words(&chunk->bytes, header, 3);
    words(&chunk->bytes, data_words, count);
    if (extra_size) buffer_add(&chunk->bytes, extra, extra_size);
    buffer_add(&chunk->bytes, "\0\0", 2);
    buffer_add(&chunk->bytes, "%-456S", 6);
    ++g.count;
}

static void queue_pages(int first, int last) {
    for (int page = first; page <= last; ++page) {
        const Buffer* coded = &g.pages[page];
        const int info[8] = {page, 0, 1, 0, 0, SCRIPTED_WIDTH, scripted_page_height(page), (int)(coded->size / 1024)};
        queue(8643, info, 8, NULL, 0, 1);
        const size_t payload = 1000;
        int sequence = 1;
        for (size_t at = 0; at < coded->size; at += payload, ++sequence) {
            const size_t size = coded->size - at < payload ? coded->size - at : payload;
            const int head[3] = {at + size >= coded->size ? 3 : 1, sequence, 0};
            queue(8645, head, 3, coded->bytes + at, size, 1);
        }
    }
}

static void do_start(void) {
    if (g.mode == SCRIPTED_EMPTY_FEEDER) {
        const int six = 6, one = 1;
        queue(8576, &six, 1, NULL, 0, 0);
        queue(8449, &one, 1, NULL, 0, 0);
        return;
    }
    const int ok = 0;
    queue(8576, &ok, 1, NULL, 0, 0);
    const int sending[2] = {1, 0};
    queue(8448, sending, 2, NULL, 0, 1);
    const int info[11] = {0, 0, 0, 1, 0, SCRIPTED_WIDTH, scripted_page_height(1), 0, 0, SCRIPTED_PAGES, 0};
    queue(8642, info, 11, NULL, 0, 1);
    if (g.mode == SCRIPTED_JAM) {
        queue_pages(1, 1);
        const int jam[2] = {3, 2}, notice = 2;
        queue(8448, jam, 2, NULL, 0, 1);
        queue(8449, &notice, 1, NULL, 0, 1);
        g.next_sheet = 2;
        return;
    }
    queue_pages(1, SCRIPTED_PAGES);
    const int finished[2] = {2, SCRIPTED_PAGES};
    queue(8448, finished, 2, NULL, 0, 1);
}

static void do_treat_error(int go_on) {
    const int nothing = 7, ok = 0;
    if (g.next_sheet == 0) {
        queue(8577, &nothing, 1, NULL, 0, 0);
        return;
    }
    queue(8577, &ok, 1, NULL, 0, 0);
    if (go_on) {
        const int sending[2] = {1, 0}, finished[2] = {2, SCRIPTED_PAGES};
        queue(8448, sending, 2, NULL, 0, 1);
        queue_pages(g.next_sheet, SCRIPTED_PAGES);
        queue(8448, finished, 2, NULL, 0, 1);
    }
    g.next_sheet = 0;
}

static void do_cancel(void) {
    /* Records of the transfer not yet begun are dropped; one partly read is finished. */
    Chunk kept[MAX_CHUNKS];
    int count = 0;
    for (int i = 0; i < g.count; ++i) {
        Chunk* chunk = &g.chunks[(g.head + i) % MAX_CHUNKS];
        if (chunk->transfer && !(i == 0 && g.offset > 0)) {
            free(chunk->bytes.bytes);
        } else {
            kept[count++] = *chunk;
        }
    }
    for (int i = 0; i < count; ++i) g.chunks[(g.head + i) % MAX_CHUNKS] = kept[i];
    g.count = count;
    g.next_sheet = 0;
    const int ok = 0;
    queue(8581, &ok, 1, NULL, 0, 0);
}

static int device_write(void* context, const void* data, unsigned long size) {
    (void)context;
    const char* text = data;
    EnterCriticalSection(&g.lock);
    for (unsigned long i = 0; i + 10 <= size; ++i) {
        if (memcmp(text + i, "@PJL SCAN ", 10) != 0) continue;
        unsigned long end = i;
        while (end < size && text[end] != '\r') ++end;
        buffer_add(&g.jobs, text + i, end - i);
        buffer_add(&g.jobs, "\n", 1);
        const char* command = text + i + 10;
        const unsigned long left = end - i - 10;
        if (left >= 5 && memcmp(command, "START", 5) == 0) do_start();
        else if (left >= 12 && memcmp(command, "TREATERROR ", 11) == 0) do_treat_error(command[11] == '1');
        else if (left >= 6 && memcmp(command, "CANCEL", 6) == 0) do_cancel();
        break;
    }
    LeaveCriticalSection(&g.lock);
    return 1;
}

static unsigned long device_read(void* context, void* buffer, unsigned long size) {
    (void)context;
    unsigned long given = 0;
    EnterCriticalSection(&g.lock);
    while (given < size && g.count > 0) {
        Chunk* chunk = &g.chunks[g.head];
        size_t left = chunk->bytes.size - g.offset;
        size_t take = left < size - given ? left : size - given;
        memcpy((char*)buffer + given, chunk->bytes.bytes + g.offset, take);
        given += (unsigned long)take;
        g.offset += take;
        if (g.offset == chunk->bytes.size) {
            free(chunk->bytes.bytes);
            g.head = (g.head + 1) % MAX_CHUNKS;
            --g.count;
            g.offset = 0;
        }
    }
    LeaveCriticalSection(&g.lock);
    return given;
}

static unsigned long device_id(void* context, void* buffer, unsigned long size) {
    (void)context;
    static const char id[] = "MFG:Quelmorn;CMD:PJL;MDL:QM-1;CLS:PRINTER;";
    if (g.mode == SCRIPTED_NOT_ANSWERING || size < sizeof id) return 0;
    memcpy(buffer, id, sizeof id - 1);
    return sizeof id - 1;
}

static unsigned long printer_jobs(void* context) {
    (void)context;
    return g.mode == SCRIPTED_BUSY_PRINTER ? 2 : 0;
}

void scripted_init(void) {
    InitializeCriticalSection(&g.lock);
    for (int page = 1; page <= SCRIPTED_PAGES; ++page) g.pages[page] = coded_page(page);
    g.ops.context = &g;
    g.ops.write = device_write;
    g.ops.read = device_read;
    g.ops.device_id = device_id;
    g.ops.printer_jobs = printer_jobs;
}

void scripted_set_mode(ScriptedMode mode) {
    EnterCriticalSection(&g.lock);
    g.mode = mode;
    LeaveCriticalSection(&g.lock);
}

const QmTestDevice* scripted_device(void) { return &g.ops; }

int scripted_jobs_with(const char* text) {
    int found = 0;
    EnterCriticalSection(&g.lock);
    size_t start = 0;
    for (size_t i = 0; i < g.jobs.size; ++i) {
        if (g.jobs.bytes[i] != '\n') continue;
        const size_t length = i - start;
        const size_t wanted = strlen(text);
        for (size_t at = start; at + wanted <= start + length; ++at) {
            if (memcmp(g.jobs.bytes + at, text, wanted) == 0) {
                ++found;
                break;
            }
        }
        start = i + 1;
    }
    LeaveCriticalSection(&g.lock);
    return found;
}
