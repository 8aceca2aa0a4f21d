/* A host written in C: it includes the library's C headers only, makes its two
 * events and its message window with the qm_ calls, and opens the port with no
 * device to be had (none registered, QUELMORN_DEVICE unset). Built as C11 and
 * linked against libquelmorn.so and libquelmorn_platform.so. */
#include <stdio.h>
#include <stdlib.h>

#include "quelmorn/host.h"
#include "quelmorn/quelmorn.h"

static int failures = 0;

static void Check(int ok, const char* what, int line) {
    if (!ok) {
        fprintf(stderr, "c_host.c:%d: %s\n", line, what);
        ++failures;
    }
}

#define CHECK(condition) Check((condition) != 0, #condition, __LINE__)

int main(void) {
    if (getenv("QUELMORN_DEVICE") != NULL) {
        fprintf(stderr, "QUELMORN_DEVICE must not be set for this test\n");
        return 2;
    }

    HANDLE bmpReady = qm_CreateEvent(TRUE, FALSE);  /* manual reset */
    HANDLE nextPage = qm_CreateEvent(FALSE, FALSE); /* auto reset */
    HWND window = qm_CreateMessageWindow();
    CHECK(bmpReady != NULL);
    CHECK(nextPage != NULL);
    CHECK(window != NULL);

    /* The events are what the library will wait on and set: a manual-reset
     * one stays set until reset, an auto-reset one lets one wait through. */
    CHECK(qm_WaitForSingleObject(bmpReady, 0) == WAIT_TIMEOUT);
    CHECK(qm_SetEvent(bmpReady) == TRUE);
    CHECK(qm_WaitForSingleObject(bmpReady, 0) == WAIT_OBJECT_0);
    CHECK(qm_WaitForSingleObject(bmpReady, 0) == WAIT_OBJECT_0);
    CHECK(qm_ResetEvent(bmpReady) == TRUE);
    CHECK(qm_WaitForSingleObject(bmpReady, 0) == WAIT_TIMEOUT);
    CHECK(qm_SetEvent(nextPage) == TRUE);
    CHECK(qm_WaitForSingleObject(nextPage, 0) == WAIT_OBJECT_0);
    CHECK(qm_WaitForSingleObject(nextPage, 0) == WAIT_TIMEOUT);

    CHECK(OpenPort(window, bmpReady, nextPage, 1) == QM_OPEN_NO_DEVICE);
    MSG message;
    CHECK(qm_GetMessage(window, &message, 0) == FALSE); /* nothing posted */

    /* Without a connection a command is refused. */
    CommandResult result;
    CHECK(SendCommand(QM_CMD_VERSION, 0, 0, 0, 0, 0, &result) == QM_ERR_WRITE);

    ClosePort();
    CHECK(qm_DestroyWindow(window) == TRUE);
    CHECK(qm_GetMessage(window, &message, 0) == FALSE);
    CHECK(qm_CloseHandle(nextPage) == TRUE);
    CHECK(qm_CloseHandle(bmpReady) == TRUE);
    CHECK(qm_WaitForSingleObject(bmpReady, 0) == WAIT_FAILED);

    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C host: OpenPort without a device gave %d\n", QM_OPEN_NO_DEVICE);
    return 0;
}
