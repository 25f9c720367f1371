/* The KEPUB converter's C-callable interface. Strings are NUL-terminated UTF-8;
 * every string returned is released by the caller with free(). */
#ifndef TRESSLIN_H
#define TRESSLIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Converts the EPUB at input_path into a KEPUB at output_path. Returns NULL on
 * success (the output file is complete), else an error text. */
char *tresslin_convert(const char *input_path, const char *output_path);

/* The converter's version text, or NULL. */
char *tresslin_version(void);

#ifdef __cplusplus
}
#endif

#endif
