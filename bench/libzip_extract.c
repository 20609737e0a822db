/* A plain extractor over libzip, one of the peers bench/run.sh times the reader against:
 * libzip_extract PACKAGE FOLDER writes every entry below FOLDER, making its folders. Each file is
 * streamed through one 128 KiB buffer; libzip checks the CRC-32 as the last bytes are read. */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

enum { kBufferLen = 128 * 1024 };
static char buffer[kBufferLen];

/* Makes the folder and its missing parents: the parent only when the folder's own mkdir says it
 * is missing, so a folder that exists costs one call. */
static int make_folders(char* path) {
  if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return -1;
  char* last = strrchr(path, '/');
  if (last == NULL || last == path) return -1;
  *last = '\0';
  const int made = make_folders(path);
  *last = '/';
  return made == 0 && (mkdir(path, 0777) == 0 || errno == EEXIST) ? 0 : -1;
}

/* The file at `path`, made anew; its folder is made when missing. */
static int create_file(char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != ENOENT) return fd;
  char* last = strrchr(path, '/');
  *last = '\0';
  const int made = make_folders(path);
  *last = '/';
  return made == 0 ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
}

static int write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return -1;
    bytes += wrote;
    size -= (size_t)wrote;
  }
  return 0;
}

/* Writes the entry to `path`; on failure says why and returns -1. */
static int extract(zip_t* archive, zip_uint64_t index, const char* name, char* path) {
  const size_t name_len = strlen(name);
  if (name_len > 0 && name[name_len - 1] == '/') {
    if (make_folders(path) == 0) return 0;
    fprintf(stderr, "libzip_extract: %s: %s\n", path, strerror(errno));
    return -1;
  }
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (entry == NULL) {
    fprintf(stderr, "libzip_extract: %s: %s\n", name, zip_strerror(archive));
    return -1;
  }
  const int fd = create_file(path);
  zip_int64_t got = 0;
  int failed = fd < 0;
  while (!failed && (got = zip_fread(entry, buffer, kBufferLen)) > 0) {
    failed = write_all(fd, buffer, (size_t)got) != 0;
  }
  if (failed || (fd >= 0 && close(fd) != 0)) {
    fprintf(stderr, "libzip_extract: %s: %s\n", path, strerror(errno));
    failed = 1;
  } else if (got < 0) {
    fprintf(stderr, "libzip_extract: %s: %s\n", name, zip_file_strerror(entry));
    failed = 1;
  }
  zip_fclose(entry);
  return failed ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: libzip_extract PACKAGE FOLDER\n");
    return 2;
  }
  int error = 0;
  zip_t* archive = zip_open(argv[1], ZIP_RDONLY, &error);
  if (archive == NULL) {
    fprintf(stderr, "libzip_extract: cannot open %s (libzip error %d)\n", argv[1], error);
    return 1;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  static char path[8192];
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, (zip_uint64_t)i, ZIP_FL_ENC_RAW);
    if (name == NULL || name[0] == '/' || strstr(name, "..") != NULL) {
      fprintf(stderr, "libzip_extract: entry %lld: refused name\n", (long long)i);
      return 1;
    }
    if (snprintf(path, sizeof path, "%s/%s", argv[2], name) >= (int)sizeof path) {
      fprintf(stderr, "libzip_extract: entry %lld: name too long\n", (long long)i);
      return 1;
    }
    if (extract(archive, (zip_uint64_t)i, name, path) != 0) return 1;
  }
  zip_discard(archive);
  return 0;
}
