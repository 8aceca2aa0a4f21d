/* The scanner the TWAIN test plugs into the test build of quelmorn.dll: it
 * holds three MH-coded pages in its feeder and answers START, TREATERROR and
 * CANCEL with the records the real machine sends, or with the fault its mode
 * names. C. */
#ifndef QUELMORN_SCRIPTED_DEVICE_H
#define QUELMORN_SCRIPTED_DEVICE_H

#include "test_hooks.h"

#define SCRIPTED_PAGES 3
#define SCRIPTED_WIDTH 1728

typedef enum ScriptedMode {
    SCRIPTED_NORMAL,
    SCRIPTED_EMPTY_FEEDER,  /* START: no sheet in the feeder */
    SCRIPTED_JAM,           /* START: the second sheet jams */
    SCRIPTED_BUSY_PRINTER,  /* the printer on LPT1: has jobs waiting */
    SCRIPTED_NOT_ANSWERING  /* no IEEE 1284 device ID */
} ScriptedMode;

/* Lines of page `page` (1-based). */
int scripted_page_height(int page);
/* 1 when the pixel at x, y of page `page` is black. */
int scripted_pixel(int page, int x, int y);

/* The device (one per process). */
void scripted_init(void);
void scripted_set_mode(ScriptedMode mode);
/* The record to plug in (QmTestPlugDevice). */
const QmTestDevice* scripted_device(void);
/* Jobs written so far whose command line contains `text`. */
int scripted_jobs_with(const char* text);

#endif
