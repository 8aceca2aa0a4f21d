/* The smallest whole-process libtiff decode, to set beside "quelmorn decode":
 * reads a one-strip bilevel TIFF, decodes its strip with TIFFReadEncodedStrip
 * and writes the rows as a PBM (P4).
 *
 *   qm_libtiff_pbm IN.tif OUT.pbm
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <tiffio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: qm_libtiff_pbm IN.tif OUT.pbm\n");
        return 2;
    }
    TIFF* tif = TIFFOpen(argv[1], "r");
    if (tif == NULL) return 1;
    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    const tmsize_t size = TIFFStripSize(tif);
    unsigned char* rows = malloc((size_t)size);
    if (rows == NULL || TIFFReadEncodedStrip(tif, 0, rows, size) < 0) {
        TIFFClose(tif);
        return 1;
    }
    TIFFClose(tif);
    FILE* out = fopen(argv[2], "wb");
    if (out == NULL) return 1;
    fprintf(out, "P4\n%u %u\n", width, height);
    const int ok = fwrite(rows, 1, (size_t)size, out) == (size_t)size;
    free(rows);
    return fclose(out) == 0 && ok ? 0 : 1;
}
