/* miniaudio's implementation, compiled once for the whole program. Its code
 * is not the project's, so this file alone is built without the project's
 * warnings; the options it is built with come from the build files, the same
 * for every file that includes miniaudio.h. */
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>
