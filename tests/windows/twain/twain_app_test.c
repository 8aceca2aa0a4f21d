/* A TWAIN application, as any Windows program that scans is one, driving
 * quelmorn.ds through Wine's own Data Source Manager (twain_32.dll). Before
 * the manager loads the source, the test installs the source and the test
 * build of quelmorn.dll into the manager's folder and plugs the scripted
 * scanner into that DLL. Then: the source is found and opened, capabilities
 * are negotiated, three pages come natively and by file (BMP and TIFF), each
 * compared bit for bit with the scanner's page; an empty feeder, a jam and
 * its continuation, cancel after page 1, a busy printer, a scanner that does
 * not answer, and calls in the wrong state. Exit status 0 when every check
 * held. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "scripted_device.h"
#include "twain_protocol.h"

/* Failed checks over all parts. A failed check does not end the run; main turns a total other than
   0 into exit status 1. */
static int g_failures;

/* The condition is evaluated exactly once, so it may hold the very call under test. The message
   arguments are evaluated after a failure only, so nothing the test depends on may be done in
   them. The condition's text is printed through %s, which keeps a percent sign in it from being
   read as a format. */
#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            ++g_failures;                                                  \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                  \
            fputc('\n', stderr);                                           \
        }                                                                  \
    } while (0)

static DSMENTRYPROC g_dsm;
static TW_IDENTITY g_app;
/* Filled from the manager's list in main and passed as the destination by call(). MSG_OPENDS is
   given this same record, and on_source_message compares its Id with the sender of a callback. */
static TW_IDENTITY g_source;
static HWND g_parent;

/* Addresses the opened source. Operations that have no destination, such as opening the manager or
   listing the sources, go to g_dsm directly with NULL in its place. */
static TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return g_dsm(&g_app, &g_source, dg, dat, msg, data);
}

/* The source's condition code after a failure (and cleared by asking). */
static TW_UINT16 condition(void) {
    TW_STATUS status = {0, 0};
    /* 0xFFFF stands for a status query that itself failed. It equals none of the codes the checks
       expect, so such a check fails instead of passing by chance. */
    if (call(DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_SUCCESS) return 0xFFFF;
    return status.ConditionCode;
}

/* ---- capabilities ---- */
static TW_UINT16 set_one(TW_UINT16 cap_id, TW_UINT16 type, TW_UINT32 value) {
    /* The container belongs to the application on MSG_SET: it is allocated here, unlocked before
       the call so that the source can lock it, and freed afterwards whether or not the value was
       accepted. GHND also zeroes the memory. */
    TW_CAPABILITY cap = {cap_id, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    TW_ONEVALUE* one = GlobalLock(cap.hContainer);
    one->ItemType = type;
    one->Item = value;
    GlobalUnlock(cap.hContainer);
    TW_UINT16 rc = call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    GlobalFree(cap.hContainer);
    return rc;
}

/* MSG_GETCURRENT as a number (a ONEVALUE's item); -1 when it failed. */
static long get_current(TW_UINT16 cap_id) {
    TW_CAPABILITY cap = {cap_id, TWON_DONTCARE16, NULL};
    /* With TWON_DONTCARE16 the source picks the container, so the type it reports is checked
       before the memory is read as a ONEVALUE. */
    if (call(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap) != TWRC_SUCCESS || cap.ConType != TWON_ONEVALUE)
        return -1;
    TW_ONEVALUE* one = GlobalLock(cap.hContainer);
    /* Item is 32 bits wide whatever the type. 16-bit types are cut to their low half, and
       TWTY_INT16 is sign-extended: a transfer count of 0xFFFF comes back as -1. That is also the
       failure value, so a check that expects -1 cannot tell the two apart. */
    long value = one->ItemType == TWTY_BOOL || one->ItemType == TWTY_UINT16 ? (long)(one->Item & 0xFFFF)
                 : one->ItemType == TWTY_INT16 ? (long)(short)(one->Item & 0xFFFF) : (long)one->Item;
    GlobalUnlock(cap.hContainer);
    /* The source allocated this container for the answer; freeing it is the application's part. */
    GlobalFree(cap.hContainer);
    return value;
}

/* MSG_GET: the 16-bit items of its enumeration or array (count returned). */
static int get_list16(TW_UINT16 cap_id, TW_UINT16 container, TW_UINT16* items, int max) {
    TW_CAPABILITY cap = {cap_id, TWON_DONTCARE16, NULL};
    if (call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap) != TWRC_SUCCESS) return -1;
    /* Stays -1 when the source answers with another container than the one asked for, so a wrong
       container fails the caller's check like a failed call. */
    int count = -1;
    unsigned char* at = GlobalLock(cap.hContainer);
    if (cap.ConType == container && container == TWON_ARRAY) {
        TW_ARRAY* a = (TW_ARRAY*)at;
        count = (int)a->NumItems;
        /* At most max items are copied, but the full count is returned. Callers that go on to
           search the items need a buffer at least as long as the list. */
        memcpy(items, a->ItemList, sizeof(TW_UINT16) * (size_t)(count < max ? count : max));
    } else if (cap.ConType == container && container == TWON_ENUMERATION) {
        TW_ENUMERATION* e = (TW_ENUMERATION*)at;
        count = (int)e->NumItems;
        memcpy(items, e->ItemList, sizeof(TW_UINT16) * (size_t)(count < max ? count : max));
    }
    GlobalUnlock(cap.hContainer);
    GlobalFree(cap.hContainer);
    return count;
}

static int contains(const TW_UINT16* items, int count, TW_UINT16 value) {
    /* A count of -1 from get_list16 runs no iteration, so nothing is found in a list that could
       not be read. */
    for (int i = 0; i < count; ++i) {
        if (items[i] == value) return 1;
    }
    return 0;
}

/* Runs first, because it expects the values of a freshly opened source. It leaves the transfer
   mechanism at native again and the other capabilities as they were. */
static void negotiate(void) {
    TW_UINT16 caps[64];
    int n = get_list16(CAP_SUPPORTEDCAPS, TWON_ARRAY, caps, 64);
    const TW_UINT16 wanted[] = {CAP_SUPPORTEDCAPS, CAP_XFERCOUNT, CAP_FEEDERENABLED, CAP_FEEDERLOADED,
                                CAP_UICONTROLLABLE, CAP_INDICATORS, CAP_DEVICEONLINE, ICAP_PIXELTYPE,
                                ICAP_BITDEPTH, ICAP_XRESOLUTION, ICAP_YRESOLUTION, ICAP_UNITS,
                                ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_XFERMECH, ICAP_IMAGEFILEFORMAT};
    for (size_t i = 0; i < sizeof wanted / sizeof wanted[0]; ++i)
        CHECK(contains(caps, n, wanted[i]), "CAP_SUPPORTEDCAPS lacks 0x%04x (%d listed)", wanted[i], n);

    /* The defaults an application meets when it has set nothing. CAP_XFERCOUNT -1 means all pages
       in the feeder. */
    const struct { TW_UINT16 cap; long value; } currents[] = {
        {ICAP_PIXELTYPE, TWPT_BW}, {ICAP_BITDEPTH, 1}, {ICAP_UNITS, TWUN_INCHES}, {CAP_FEEDERENABLED, TRUE},
        {CAP_UICONTROLLABLE, TRUE}, {CAP_ENABLEDSUIONLY, FALSE}, {CAP_DEVICEONLINE, TRUE}, {CAP_FEEDERLOADED, TRUE}, {CAP_XFERCOUNT, -1},
        {ICAP_XFERMECH, TWSX_NATIVE}, {ICAP_IMAGEFILEFORMAT, TWFF_BMP}, {CAP_INDICATORS, FALSE},
        {ICAP_XRESOLUTION, 200}, {ICAP_PHYSICALWIDTH, 11}};
    for (size_t i = 0; i < sizeof currents / sizeof currents[0]; ++i) {
        long got = get_current(currents[i].cap);
        /* These two are fixed-point values with the whole part in the low 16 bits and the fraction
           in the high 16. Masking leaves the whole part: 200 dpi gives 200, and a width of 11 and
           a fraction gives 11. */
        if (currents[i].cap == ICAP_XRESOLUTION || currents[i].cap == ICAP_PHYSICALWIDTH) got = (short)(got & 0xFFFF);
        CHECK(got == currents[i].value, "cap 0x%04x is %ld, expected %ld", currents[i].cap, got, currents[i].value);
    }

    TW_UINT16 items[16];
    n = get_list16(ICAP_XFERMECH, TWON_ENUMERATION, items, 16);
    /* The exact count matters as much as the two members: a third mechanism would be an offer this
       test does not cover. */
    CHECK(n == 2 && contains(items, n, TWSX_NATIVE) && contains(items, n, TWSX_FILE), "ICAP_XFERMECH offers %d", n);
    n = get_list16(ICAP_IMAGEFILEFORMAT, TWON_ENUMERATION, items, 16);
    CHECK(n == 2 && contains(items, n, TWFF_BMP) && contains(items, n, TWFF_TIFF), "ICAP_IMAGEFILEFORMAT offers %d", n);

    /* Set, refuse, reset. */
    CHECK(set_one(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW) == TWRC_SUCCESS, "setting BW");
    /* The order inside the condition is needed: the && asks for the condition code once the call
       has failed, and asking clears it for the next check. */
    CHECK(set_one(ICAP_PIXELTYPE, TWTY_UINT16, 2) == TWRC_FAILURE && condition() == TWCC_BADVALUE, "setting RGB");
    CHECK(set_one(CAP_XFERCOUNT, TWTY_INT16, 0) == TWRC_FAILURE && condition() == TWCC_BADVALUE, "XFERCOUNT 0");
    CHECK(set_one(CAP_DEVICEONLINE, TWTY_BOOL, FALSE) == TWRC_FAILURE && condition() == TWCC_CAPBADOPERATION,
          "setting a read-only capability");
    /* A value other than the default has to be in place first, or the MSG_RESET below would prove
       nothing. */
    CHECK(set_one(ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE) == TWRC_SUCCESS && get_current(ICAP_XFERMECH) == TWSX_FILE,
          "setting the file transfer");
    TW_CAPABILITY cap = {ICAP_XFERMECH, TWON_DONTCARE16, NULL};
    CHECK(call(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap) == TWRC_SUCCESS, "MSG_RESET");
    /* A reset may hand back a container with the value now current; if it does, it is freed here. */
    if (cap.hContainer) GlobalFree(cap.hContainer);
    CHECK(get_current(ICAP_XFERMECH) == TWSX_NATIVE, "MSG_RESET gives the default back");
    cap.Cap = ICAP_XFERMECH;
    /* Cleared after the free above, so that the test of hContainer below sees what
       MSG_QUERYSUPPORT put there and not the old handle. */
    cap.hContainer = NULL;
    CHECK(call(DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, &cap) == TWRC_SUCCESS, "MSG_QUERYSUPPORT");
    if (cap.hContainer) {
        TW_ONEVALUE* one = GlobalLock(cap.hContainer);
        /* Masked to the three operations used here, so further support bits do not fail the check. */
        CHECK((one->Item & (TWQC_GET | TWQC_SET | TWQC_RESET)) == (TWQC_GET | TWQC_SET | TWQC_RESET), "support %x",
              (unsigned)one->Item);
        GlobalUnlock(cap.hContainer);
        GlobalFree(cap.hContainer);
    }
    cap.Cap = 0x7777;
    CHECK(call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap) == TWRC_FAILURE && condition() == TWCC_CAPUNSUPPORTED,
          "an unknown capability");
}

/* ---- transfers ---- */

/* Waits (pumping messages through the manager, as a TWAIN program does)
 * for MSG_XFERREADY; 0 when it did not come within 30 s. */
static int await_transfer_ready(void) {
    const DWORD start = GetTickCount();
    /* The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
       0x00000100 it gives 512 ms. */
    while (GetTickCount() - start < 30000) {
        MSG msg;
        if (!PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            /* Sleeps until a message arrives, but 100 ms at most, so the 30 s limit is still
               looked at when the queue stays empty. */
            MsgWaitForMultipleObjects(0, NULL, FALSE, 100, QS_ALLINPUT);
            continue;
        }
        TW_EVENT event = {&msg, MSG_NULL};
        /* Each message is offered to the source first. TWRC_DSEVENT means that the source has
           dealt with it, so it must not be dispatched here as well; the other messages take the
           normal way below. */
        if (call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT) {
            if (event.TWMessage == MSG_XFERREADY) return 1;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}

static TW_UINT16 enable(void) {
    /* ShowUI is FALSE, so the source starts without a dialog. The window is the one main created,
       and disable() passes the same one. */
    TW_USERINTERFACE ui = {FALSE, FALSE, g_parent};
    return call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
}

static TW_UINT16 disable(void) {
    TW_USERINTERFACE ui = {FALSE, FALSE, g_parent};
    return call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
}

/* Compares rows of a 1-bit image with page `page`: `black_bit` is the bit
 * value of a black pixel, `bottom_up` the DIB's row order. */
static int same_rows(const unsigned char* rows, size_t stride, int page, int width, int height, int black_bit,
                     int bottom_up) {
    for (int y = 0; y < height; ++y) {
        /* In a bottom-up image the last row in memory is the top of the page: with a height of
           100, y 0 reads row 99. */
        const unsigned char* row = rows + stride * (size_t)(bottom_up ? height - 1 - y : y);
        for (int x = 0; x < width; ++x) {
            /* The leftmost pixel is the highest bit of its byte: x 10 is in byte 1, shifted right
               by 5. */
            const int bit = (row[x / 8] >> (7 - x % 8)) & 1;
            if ((bit == black_bit) != (scripted_pixel(page, x, y) != 0)) {
                /* Stops at the first difference and prints where it is, as one lost row would
                   otherwise report nearly all pixels after it. */
                fprintf(stderr, "page %d differs at x %d, y %d (row starts %02x %02x %02x %02x)\n", page, x, y,
                        row[0], row[1], row[2], row[3]);
                return 0;
            }
        }
    }
    return 1;
}

/* DIB and TIFF fields are put together byte by byte in little-endian order, so a field needs no
   alignment in the buffer. */
static unsigned read16(const unsigned char* p) { return p[0] | (unsigned)p[1] << 8; }
static unsigned long read32(const unsigned char* p) { return read16(p) | (unsigned long)read16(p + 2) << 16; }

/* A packed DIB (BITMAPINFOHEADER, palette, rows) holds page `page`. */
static int dib_is_page(const unsigned char* dib, size_t size, int page) {
    const int width = (int)read32(dib + 4), height = (int)read32(dib + 8);
    /* DIB rows are padded to 4 bytes: a width of 1728 gives 1759 / 32 = 54 words, or 216 bytes. */
    const size_t stride = ((size_t)width + 31) / 32 * 4;
    /* 48 is the 40-byte header and two palette entries of 4 bytes, after which the rows begin. The
       size may be larger than needed, since GlobalSize can report a block rounded up. */
    if (size < 48 + stride * (size_t)height || read32(dib) != 40 || read16(dib + 14) != 1) return 0;
    if (width != SCRIPTED_WIDTH || height != scripted_page_height(page)) return 0;
    /* Which palette entry is black decides the bit of a black pixel. */
    const int black_bit = read32(dib + 40) == 0 ? 0 : 1;
    return same_rows(dib + 48, stride, page, width, height, black_bit, 1);
}

static int tiff_is_page(const unsigned char* tiff, size_t size, int page) {
    /* II and 42 mark a little-endian TIFF, the byte order that read16 and read32 expect. */
    if (size < 8 || memcmp(tiff, "II*\0", 4) != 0) return 0;
    const unsigned char* ifd = tiff + read32(tiff + 4);
    /* 9 is no valid photometric value. If the tag is missing it stays, and the test for more than
       1 below refuses the file. */
    unsigned long width = 0, height = 0, offset = 0, bytes = 0, photometric = 9;
    for (unsigned i = 0; i < read16(ifd); ++i) {
        /* An entry takes 12 bytes after the 2-byte entry count: tag at 0, type at 2, number of
           values at 4, value at 8. Entry 1 therefore starts at byte 14 of the directory. */
        const unsigned char* e = ifd + 2 + 12 * i;
        /* Type 3 is a 16-bit value, held in the first two bytes of the field; the others wanted
           here are read as 32 bits. */
        const unsigned long value = read16(e + 2) == 3 ? read16(e + 8) : read32(e + 8);
        switch (read16(e)) {
            case 256: width = value; break;
            case 257: height = value; break;
            case 262: photometric = value; break;
            case 273: offset = value; break;
            case 279: bytes = value; break;
        }
    }
    /* TIFF rows are padded to whole bytes, not to 4 as in a DIB. For 1728 pixels both come to 216. */
    const size_t stride = (width + 7) / 8;
    /* The byte count must equal the unpacked size, so the page has to be in a single uncompressed
       strip; a file in several strips or a compressed one is refused here. */
    if (width != SCRIPTED_WIDTH || height != (unsigned long)scripted_page_height(page) || photometric > 1 ||
        bytes != stride * height || offset + bytes > size)
        return 0;
    /* Photometric 0 means that white is 0, so a black pixel is 1; with photometric 1 it is the
       other way round. The rows run from the top down. */
    return same_rows(tiff + offset, stride, page, (int)width, (int)height, photometric == 0 ? 1 : 0, 0);
}

static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    long length = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* bytes = malloc(length > 0 ? (size_t)length : 1);
    *size = bytes ? fread(bytes, 1, (size_t)length, f) : 0;
    fclose(f);
    return bytes;
}

/* The temporary folder without its trailing backslash, set in main. Page files are written here,
   and leftover_page_files searches it for the library's own folders. */
static char g_folder[MAX_PATH];

/* One page by the current mechanism; returns MSG_ENDXFER's count, or -2
 * when the page did not come. */
static int take_page(int page, int by_file, TW_UINT16 format) {
    TW_IMAGEINFO info;
    memset(&info, 0, sizeof info);
    /* Asking for the image information first is what brings out a fault of this page: after a jam
       it fails here, and the -2 tells the caller that there was nothing to transfer or to end. */
    if (call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) return -2;
    CHECK(info.ImageWidth == SCRIPTED_WIDTH && info.ImageLength == scripted_page_height(page) &&
              info.BitsPerPixel == 1 && info.PixelType == TWPT_BW && info.XResolution.Whole == 200,
          "page %d: image information %dx%d, %d bits", page, (int)info.ImageWidth, (int)info.ImageLength,
          info.BitsPerPixel);
    if (by_file) {
        TW_SETUPFILEXFER setup;
        memset(&setup, 0, sizeof setup);
        /* The failure is tried on the last page. The good transfer below then asks for the same
           page again, which shows that it was not used up and that MSG_ENDXFER is not needed
           between the two. */
        if (page == SCRIPTED_PAGES) {
            /* A file that cannot be written fails the transfer and keeps the page. */
            snprintf(setup.FileName, sizeof setup.FileName, "%s\\no-such-folder\\page.bmp", g_folder);
            setup.Format = TWFF_BMP;
            CHECK(call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup) == TWRC_SUCCESS, "DAT_SETUPFILEXFER");
            CHECK(call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, NULL) == TWRC_FAILURE &&
                      condition() == TWCC_FILEWRITEERROR,
                  "page %d to a folder that is not there", page);
        }
        snprintf(setup.FileName, sizeof setup.FileName, "%s\\page-%d.%s", g_folder, page,
                 format == TWFF_TIFF ? "tif" : "bmp");
        setup.Format = format;
        /* Set again, as the failed attempt left the name of the missing folder in the source. */
        CHECK(call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup) == TWRC_SUCCESS, "DAT_SETUPFILEXFER");
        CHECK(call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, NULL) == TWRC_XFERDONE, "page %d by file", page);
        size_t size = 0;
        unsigned char* bytes = read_file(setup.FileName, &size);
        CHECK(bytes != NULL, "%s is there", setup.FileName);
        if (bytes != NULL) {
            if (format == TWFF_TIFF) {
                CHECK(tiff_is_page(bytes, size, page), "page %d: the TIFF holds the page", page);
            } else {
                /* A BMP file is a 14-byte file header followed by the packed DIB, so the check for
                   native transfers serves here too. */
                CHECK(size > 14 && bytes[0] == 'B' && bytes[1] == 'M' && dib_is_page(bytes + 14, size - 14, page),
                      "page %d: the BMP holds the page", page);
            }
        }
        free(bytes);
        /* Deleted whether or not the comparison held, so a failed run leaves no page in the
           temporary folder. */
        DeleteFileA(setup.FileName);
    } else {
        TW_HANDLE dib = NULL;
        CHECK(call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib) == TWRC_XFERDONE && dib != NULL,
              "page %d natively", page);
        if (dib != NULL) {
            const unsigned char* bits = GlobalLock(dib);
            CHECK(dib_is_page(bits, GlobalSize(dib), page), "page %d: the DIB holds the page", page);
            GlobalUnlock(dib);
            /* The DIB of a native transfer is handed over to the application, which has to free
               it. */
            GlobalFree(dib);
        }
    }
    TW_PENDINGXFERS pending = {0, 0};
    /* Ends this page and moves the source to the next one. With none left, the source goes back to
       the enabled state, from which MSG_DISABLEDS is accepted. */
    CHECK(call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) == TWRC_SUCCESS, "MSG_ENDXFER");
    /* Count is an unsigned 16-bit field; through short, 0xFFFF becomes -1, which callers treat as
       a failure. */
    return (short)pending.Count;
}

/* A whole transfer of the three pages; by file, the formats alternate. */
static void transfer_all(int by_file) {
    /* The mechanism has to be chosen before enabling, since the source refuses to have it set in
       state 5. */
    CHECK(set_one(ICAP_XFERMECH, TWTY_UINT16, by_file ? TWSX_FILE : TWSX_NATIVE) == TWRC_SUCCESS, "mechanism");
    CHECK(enable() == TWRC_SUCCESS, "MSG_ENABLEDS without UI");
    CHECK(await_transfer_ready(), "MSG_XFERREADY");
    for (int page = 1; page <= SCRIPTED_PAGES; ++page) {
        const int left = take_page(page, by_file, page == 2 ? TWFF_TIFF : TWFF_BMP);
        /* After pages 1, 2 and 3 the source must report 2, 1 and 0 pages pending. */
        CHECK(left == SCRIPTED_PAGES - page, "after page %d: %d pending", page, left);
        /* Without a page there is nothing to end, so asking for the following ones would only
           repeat the failure. */
        if (left < 0) break;
    }
    CHECK(disable() == TWRC_SUCCESS, "MSG_DISABLEDS");
}

/* Needs the source opened but not enabled. The four refused calls must leave it in that state, as
   the transfers that run next start from there. */
static void wrong_states_in_state_4(void) {
    TW_HANDLE dib = NULL;
    TW_PENDINGXFERS pending = {0, 0};
    TW_IMAGEINFO info;
    CHECK(call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib) == TWRC_FAILURE && condition() == TWCC_SEQERROR,
          "a native transfer in state 4");
    CHECK(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_FAILURE && condition() == TWCC_SEQERROR,
          "image information in state 4");
    CHECK(call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) == TWRC_FAILURE && condition() == TWCC_SEQERROR,
          "MSG_ENDXFER in state 4");
    CHECK(disable() == TWRC_FAILURE && condition() == TWCC_SEQERROR, "MSG_DISABLEDS in state 4");
}

static void wrong_states_while_enabled(void) {
    CHECK(set_one(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE) == TWRC_SUCCESS, "the native transfer");
    CHECK(enable() == TWRC_SUCCESS, "MSG_ENABLEDS");
    CHECK(enable() == TWRC_FAILURE && condition() == TWCC_SEQERROR, "MSG_ENABLEDS twice");
    /* The set is refused, so native stays chosen; the file transfer tried below depends on that. */
    CHECK(set_one(ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE) == TWRC_FAILURE && condition() == TWCC_SEQERROR,
          "a capability set in state 5");
    CHECK(await_transfer_ready(), "MSG_XFERREADY");
    CHECK(call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, NULL) == TWRC_FAILURE && condition() == TWCC_SEQERROR,
          "a file transfer while the native one is chosen");
    /* Refused while a page is waiting: the pending transfers have to be ended or reset before the
       source can be disabled. */
    CHECK(disable() == TWRC_FAILURE && condition() == TWCC_SEQERROR, "MSG_DISABLEDS in state 6");
    /* Cancel after page 1: MSG_RESET ends the transfer. */
    CHECK(take_page(1, 0, 0) == SCRIPTED_PAGES - 1, "page 1 before the cancel");
    /* Starts at 5 so that a 0 afterwards must have been written by the source. */
    TW_PENDINGXFERS pending = {5, 0};
    CHECK(call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending) == TWRC_SUCCESS && pending.Count == 0,
          "MSG_RESET after page 1 (%d left)", pending.Count);
    /* The number counts all jobs since scripted_init, so this part has to run before any other
       that cancels. one_page_through compares with an earlier count instead. */
    CHECK(scripted_jobs_with("CANCEL") == 1, "one CANCEL went to the scanner (%d)", scripted_jobs_with("CANCEL"));
    CHECK(disable() == TWRC_SUCCESS, "MSG_DISABLEDS after the cancel");
}

static void empty_feeder_and_busy_printer(void) {
    const struct { ScriptedMode mode; TW_UINT16 cc; const char* what; } faults[] = {
        {SCRIPTED_EMPTY_FEEDER, TWCC_NOMEDIA, "an empty feeder"},
        {SCRIPTED_BUSY_PRINTER, TWCC_DENIED, "a busy printer"},
    };
    for (size_t i = 0; i < sizeof faults / sizeof faults[0]; ++i) {
        scripted_set_mode(faults[i].mode);
        /* Both results are saved before the check because its message prints them, and asking for
           the condition a second time would find it cleared. */
        const TW_UINT16 rc = enable();
        const TW_UINT16 cc = condition();
        CHECK(rc == TWRC_FAILURE && cc == faults[i].cc, "%s: rc %u, condition %u", faults[i].what, rc, cc);
        /* The failed enable must not have moved the source to state 5, where MSG_DISABLEDS would
           succeed. */
        CHECK(disable() == TWRC_FAILURE, "%s leaves state 4", faults[i].what);
        (void)condition();
    }
    /* The order of the table matters: the empty feeder comes first and the busy printer last, so
       this shows that a later, different failure takes the empty mark away again. */
    CHECK(get_current(CAP_FEEDERLOADED) == TRUE, "the feeder counts as loaded again after another failure");
    scripted_set_mode(SCRIPTED_EMPTY_FEEDER);
    CHECK(enable() == TWRC_FAILURE, "an empty feeder");
    CHECK(get_current(CAP_FEEDERLOADED) == FALSE, "CAP_FEEDERLOADED after an empty feeder");
    /* The mode stays until it is changed, so it is put back here for the parts that follow. */
    scripted_set_mode(SCRIPTED_NORMAL);
}

static void jam_and_continuation(void) {
    scripted_set_mode(SCRIPTED_JAM);
    CHECK(enable() == TWRC_SUCCESS, "MSG_ENABLEDS");
    CHECK(await_transfer_ready(), "MSG_XFERREADY");
    CHECK(take_page(1, 0, 0) == SCRIPTED_PAGES - 1, "page 1 before the jam");
    TW_IMAGEINFO info;
    /* MSG_XFERREADY came with page 1, so the jam shows at the request for page 2. The source stays
       in the transfer state, and no disabling or enabling is needed to go on. */
    CHECK(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_FAILURE && condition() == TWCC_PAPERJAM,
          "the jam at sheet 2");
    /* The sheet is cleared: asking again goes on with it. */
    scripted_set_mode(SCRIPTED_NORMAL);
    /* The first call in take_page is the image information that has just failed; asked again, it
       continues the scan with sheet 2. One page is then pending, and none after page 3. */
    CHECK(take_page(2, 0, 0) == 1, "page 2 after the jam");
    CHECK(take_page(3, 0, 0) == 0, "page 3 after the jam");
    CHECK(scripted_jobs_with("TREATERROR 1") == 1, "the scan went on with TREATERROR 1");
    CHECK(disable() == TWRC_SUCCESS, "MSG_DISABLEDS");
}

static int g_callbacks;

/* Runs when the manager passes on a message of the source. Checking the origin and the whole
   triplet keeps other notices out of the count, which one_page_through expects to be exactly 1. */
static TW_UINT16 WINAPI on_source_message(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat,
                                          TW_UINT16 msg, TW_MEMREF data) {
    (void)dest;
    (void)data;
    if (origin != NULL && origin->Id == g_source.Id && dg == DG_CONTROL && dat == DAT_NULL && msg == MSG_XFERREADY)
        ++g_callbacks;
    return TWRC_SUCCESS;
}

/* TWAIN 2 programs hear of the transfer through their callback; a request
 * for the source's dialog is answered as without one; CAP_XFERCOUNT 1
 * stops the feeder after one page. */
static void one_page_through(TW_UINT16 dat) {
    const DSMENTRYPROC proc = on_source_message;
    TW_CALLBACK callback = {NULL, 0, 0};
    TW_CALLBACK2 callback2 = {NULL, 0, 0};
    /* Copying the bytes avoids a cast from a function pointer to a data pointer, for which ISO C
       defines no conversion. */
    memcpy(&callback.CallBackProc, &proc, sizeof proc);
    memcpy(&callback2.CallBackProc, &proc, sizeof proc);
    CHECK(call(DG_CONTROL, dat, MSG_REGISTER_CALLBACK, dat == DAT_CALLBACK ? (void*)&callback : (void*)&callback2) ==
              TWRC_SUCCESS,
          "registering the callback (0x%04x)", dat);
    g_callbacks = 0;
    CHECK(set_one(CAP_XFERCOUNT, TWTY_INT16, 1) == TWRC_SUCCESS, "CAP_XFERCOUNT 1");
    /* Earlier parts have sent CANCEL too, so the check below looks for one more than this. */
    const int cancels = scripted_jobs_with("CANCEL");
    TW_USERINTERFACE ui = {TRUE, FALSE, g_parent};
    /* TWRC_CHECKSTATUS counts as a success with a changed request: the source is enabled, and
       ShowUI is put back to FALSE to say that no dialog is shown. */
    CHECK(call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) == TWRC_CHECKSTATUS && ui.ShowUI == FALSE,
          "MSG_ENABLEDS with UI is answered as without");
    const DWORD start = GetTickCount();
    /* A plain message loop without MSG_PROCESSEVENT: the readiness can reach the test through the
       callback alone. */
    while (g_callbacks == 0 && GetTickCount() - start < 30000) {
        MSG msg;
        if (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        } else {
            MsgWaitForMultipleObjects(0, NULL, FALSE, 100, QS_ALLINPUT);
        }
    }
    CHECK(g_callbacks == 1, "MSG_XFERREADY through the callback (%d)", g_callbacks);
    /* Three sheets are in the feeder, but the count of 1 makes MSG_ENDXFER report 0 pending
       instead of 2. */
    CHECK(take_page(1, 0, 0) == 0, "one page, then none pending");
    CHECK(scripted_jobs_with("CANCEL") == cancels + 1, "the rest of the feeder was stopped");
    CHECK(disable() == TWRC_SUCCESS, "MSG_DISABLEDS");
    /* 0xFFFF as TWTY_INT16 is -1, all pages. Left at 1, the limit would hold for the next scan
       from this source. */
    CHECK(set_one(CAP_XFERCOUNT, TWTY_INT16, 0xFFFF) == TWRC_SUCCESS, "CAP_XFERCOUNT -1");
}

static void callback_one_page(void) {
    /* Both ways of registering get a complete scan, so the second also shows that the source can
       be enabled again after a stopped feeder. */
    one_page_through(DAT_CALLBACK);
    one_page_through(DAT_CALLBACK2);
}

/* Nothing of the scans is left in the library's temporary folders. */
static int leftover_page_files(void) {
    char pattern[MAX_PATH + 16];
    snprintf(pattern, sizeof pattern, "%s\\quelmorn-*", g_folder);
    WIN32_FIND_DATAA folder;
    HANDLE folders = FindFirstFileA(pattern, &folder);
    int found = 0;
    /* No such folder at all is the good case and counts as nothing left over. */
    if (folders == INVALID_HANDLE_VALUE) return 0;
    do {
        char files[2 * MAX_PATH + 16];
        snprintf(files, sizeof files, "%s\\%s\\*.tmp", g_folder, folder.cFileName);
        WIN32_FIND_DATAA file;
        HANDLE each = FindFirstFileA(files, &file);
        /* In a do loop, continue goes to the condition, so the search moves on to the next folder
           and does not repeat this one. */
        if (each == INVALID_HANDLE_VALUE) continue;
        do {
            fprintf(stderr, "left over: %s\\%s\n", folder.cFileName, file.cFileName);
            ++found;
        } while (FindNextFileA(each, &file));
        FindClose(each);
    } while (FindNextFileA(folders, &folder));
    FindClose(folders);
    return found;
}

static void not_answering(void) {
    /* The source is closed before the mode changes and opened again after it, so the new session
       meets the silent scanner from the start. */
    CHECK(call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_source) == TWRC_SUCCESS, "MSG_CLOSEDS");
    scripted_set_mode(SCRIPTED_NOT_ANSWERING);
    CHECK(g_dsm(&g_app, NULL, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &g_source) == TWRC_SUCCESS,
          "MSG_OPENDS with a scanner that does not answer");
    CHECK(get_current(CAP_DEVICEONLINE) == FALSE, "CAP_DEVICEONLINE");
    CHECK(enable() == TWRC_FAILURE && condition() == TWCC_CHECKDEVICEONLINE, "MSG_ENABLEDS");
    /* Leaves the source closed, so this part has to be the last one that uses it; main goes on to
       close the manager. */
    CHECK(call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_source) == TWRC_SUCCESS, "MSG_CLOSEDS");
    scripted_set_mode(SCRIPTED_NORMAL);
}

/* ---- the parts ---- */

static void transfer_native(void) { transfer_all(0); }
static void transfer_by_file(void) { transfer_all(1); }

static QmTestMessageBoxesFn g_boxes;

/* Runs one part, named on standard error (so that a message box of the DLL,
 * named there too, can be placed). A part that involves no cancel must show
 * none. A cancel may: the library empties its page list as CANCEL starts,
 * and a page whose last data still arrive meanwhile finds no record and is
 * reported as not decoded. */
static void part(const char* name, void (*run)(void), int cancels) {
    fprintf(stderr, "-- %s\n", name);
    /* Boxes are counted from the loading of the DLL, so the difference belongs to this part alone. */
    const int before = g_boxes();
    run();
    if (!cancels) CHECK(g_boxes() == before, "%s: the DLL showed %d message boxes", name, g_boxes() - before);
}

/* ---- set-up ---- */

/* Copies the source and the test DLL into the manager's folder for this
 * program's width, C:\windows\twain_32 or twain_64, and returns the DLL's
 * path there. Wine's manager looks there for the names sane.ds and
 * gphoto2.ds only (it does not list the folder) and Debian's Wine has no
 * sane.ds: the source takes that name, with quelmorn.dll beside it. */
static int install(char* dll_path, size_t size) {
    char own[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, own, sizeof own);
    /* A result equal to the buffer size means that the path was cut off, and the files beside the
       program could not be found from it. */
    if (n == 0 || n >= sizeof own) return 0;
    *strrchr(own, '\\') = '\0';
    char folder[MAX_PATH];
    /* The pointer size gives the number: 4 bytes make twain_32, 8 make twain_64. */
    snprintf(folder, sizeof folder, "C:\\windows\\twain_%u", (unsigned)(sizeof(void*) * 8));
    /* The result is not looked at, because the folder may exist already; if it is really missing,
       the copy below fails. */
    CreateDirectoryA(folder, NULL);
    char from[MAX_PATH + 32], to[MAX_PATH + 32];
    snprintf(from, sizeof from, "%s\\quelmorn.ds", own);
    snprintf(to, sizeof to, "%s\\sane.ds", folder);
    /* FALSE lets the copy replace a file of an earlier run, so the test does not run against an
       old build. */
    if (!CopyFileA(from, to, FALSE)) return 0;
    snprintf(from, sizeof from, "%s\\test-dll\\quelmorn.dll", own);
    snprintf(dll_path, size, "%s\\quelmorn.dll", folder);
    return CopyFileA(from, dll_path, FALSE);
}

int main(void) {
    char dll_path[MAX_PATH];
    if (!install(dll_path, sizeof dll_path)) {
        fprintf(stderr, "cannot install the data source: error %lu\n", GetLastError());
        return 1;
    }
    /* The scanner goes into the DLL before the manager loads the source,
     * which then finds this very module in its folder. */
    HMODULE dll = LoadLibraryA(dll_path);
    /* The cast goes through void (*)(void), the neutral function type, as the type GetProcAddress
       returns does not match the export's. */
    QmTestPlugDeviceFn plug = dll ? (QmTestPlugDeviceFn)(void (*)(void))GetProcAddress(dll, "QmTestPlugDevice") : NULL;
    QmTestMessageBoxesFn boxes =
        dll ? (QmTestMessageBoxesFn)(void (*)(void))GetProcAddress(dll, "QmTestMessageBoxes") : NULL;
    if (plug == NULL || boxes == NULL) {
        fprintf(stderr, "the test build of quelmorn.dll did not load from %s\n", dll_path);
        return 1;
    }
    /* The scanner has to be set up before its record is handed over, and the manager is loaded
       after both. */
    scripted_init();
    plug(scripted_device());
    GetTempPathA(sizeof g_folder, g_folder);
    /* GetTempPathA ends the path with a backslash; it is cut off because the formats that use
       g_folder add their own. */
    g_folder[strlen(g_folder) - 1] = '\0';

    HMODULE manager = LoadLibraryA("twain_32.dll");
    g_dsm = manager ? (DSMENTRYPROC)(void (*)(void))GetProcAddress(manager, "DSM_Entry") : NULL;
    if (g_dsm == NULL) {
        fprintf(stderr, "twain_32.dll has no DSM_Entry\n");
        return 1;
    }
    g_parent = CreateWindowExA(0, "STATIC", "quelmorn TWAIN test", 0, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
    g_app.Version.MajorNum = 1;
    g_app.ProtocolMajor = TWON_PROTOCOLMAJOR;
    g_app.ProtocolMinor = TWON_PROTOCOLMINOR;
    /* DF_APP2 announces a TWAIN 2 application, the kind that may register the callbacks tested
       later. */
    g_app.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    strcpy(g_app.Manufacturer, "Quelmorn tests");
    strcpy(g_app.ProductFamily, "Tests");
    strcpy(g_app.ProductName, "TWAIN test application");
    CHECK(g_dsm(&g_app, NULL, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &g_parent) == TWRC_SUCCESS, "MSG_OPENDSM");

    int found = 0;
    TW_IDENTITY each;
    memset(&each, 0, sizeof each);
    for (TW_UINT16 rc = g_dsm(&g_app, NULL, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &each); rc == TWRC_SUCCESS;
         rc = g_dsm(&g_app, NULL, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &each)) {
        if (strcmp(each.ProductName, "quelmorn") == 0) {
            g_source = each;
            found = 1;
        }
    }
    CHECK(found, "the manager lists \"quelmorn\"");
    /* Without the source the parts would have nothing to address, so the run ends here instead of
       adding failures that follow from this one. */
    if (!found) return 1;
    CHECK(g_source.ProtocolMajor == 2 && (g_source.SupportedGroups & DG_IMAGE), "the source's identity");
    CHECK(g_dsm(&g_app, NULL, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &g_source) == TWRC_SUCCESS, "MSG_OPENDS");

    /* Set before the first part, which calls it to get its starting count. */
    g_boxes = boxes;
    part("negotiate", negotiate, 0);
    part("wrong states in state 4", wrong_states_in_state_4, 0);
    part("native transfer", transfer_native, 0);
    part("file transfer", transfer_by_file, 0);
    part("wrong states while enabled, cancel after page 1", wrong_states_while_enabled, 1);
    part("native transfer after the cancel", transfer_native, 0); /* nothing of the cancelled one comes back */
    part("empty feeder and busy printer", empty_feeder_and_busy_printer, 0);
    part("jam and continuation", jam_and_continuation, 0);
    part("callback, one page", callback_one_page, 1);
    part("not answering", not_answering, 0);

    CHECK(g_dsm(&g_app, NULL, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &g_parent) == TWRC_SUCCESS, "MSG_CLOSEDSM");
    CHECK(leftover_page_files() == 0, "page files left in the library's folders");
    /* Unplugged after the manager is closed, so that no open source still uses the device. */
    plug(NULL);
    fprintf(stderr, "%s: %d failed checks\n", sizeof(void*) == 4 ? "i686" : "x86_64", g_failures);
    return g_failures == 0 ? 0 : 1;
}
