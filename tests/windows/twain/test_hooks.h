/* The one addition of the test build of quelmorn.dll (never shipped): a test
 * program plugs its scripted device into the DLL's own device registry, and
 * the printer on LPT1: its jobs, before a data source opens the port. C. */
#ifndef QUELMORN_TEST_HOOKS_H
#define QUELMORN_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QmTestDevice {
    void* context;
    /* Takes `size` bytes written to the device; 0 makes the write fail. */
    int (*write)(void* context, const void* data, unsigned long size);
    /* Gives up to `size` bytes the device has ready; returns how many. */
    unsigned long (*read)(void* context, void* buffer, unsigned long size);
    /* The IEEE 1284 device ID, up to `size` bytes; 0: no answer. */
    unsigned long (*device_id)(void* context, void* buffer, unsigned long size);
    /* Jobs waiting at the printer on LPT1: (0: the printer is idle). */
    unsigned long (*printer_jobs)(void* context);
} QmTestDevice;

/* Plugs `device` in as "\\.\DOLV1" (a copy of the record is kept); null
 * unplugs it. Message boxes of the DLL are counted instead of shown. */
typedef void (*QmTestPlugDeviceFn)(const QmTestDevice* device);
/* Message boxes the DLL would have shown since it was loaded. */
typedef int (*QmTestMessageBoxesFn)(void);

#ifdef __cplusplus
}
#endif

#endif
