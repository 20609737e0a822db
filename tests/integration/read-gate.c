/* A package that another process acts on half way through its reading: a FUSE server that
 * serves one file, PACKAGE, read-only as MOUNTPOINT/NAME (PACKAGE's own name), and, before it
 * answers the first read that takes in byte OFFSET, runs COMMAND (through /bin/sh) and waits
 * for it to end. The helper reads an entry's data only when it extracts that entry, so with
 * OFFSET inside entry K's data (clear of every header, and of the central directory that is read at
 * the open), COMMAND runs once every entry before K has been read and before
 * K's bytes reach the helper, whatever the speed of either: a disk filled there fails the
 * update at entry K or later, with no race and no pause.
 *
 *   read-gate PACKAGE MOUNTPOINT OFFSET COMMAND   (the tests build it with the host's compiler)
 *
 * Runs in the foreground until MOUNTPOINT is unmounted. One thread and direct_io on the open:
 * every read of the helper comes here as the helper asked for it, none is answered from the
 * page cache or read ahead across the gate before COMMAND has run. The status of COMMAND is
 * written to standard error when it is not 0; the read is answered all the same.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int package_fd;
static off_t package_size;
static char package_name[256 + 2];
static off_t gate_offset;
static const char* gate_command;
static int gate_passed;

static void* Init(struct fuse_conn_info* conn, struct fuse_config* config) {
  (void)conn;
  config->direct_io = 1;
  config->kernel_cache = 0;
  return NULL;
}

static int GetAttr(const char* path, struct stat* info, struct fuse_file_info* file) {
  (void)file;
  memset(info, 0, sizeof *info);
  if (strcmp(path, "/") == 0) {
    info->st_mode = S_IFDIR | 0755;
    info->st_nlink = 2;
  } else if (strcmp(path, package_name) == 0) {
    info->st_mode = S_IFREG | 0644;
    info->st_nlink = 1;
    info->st_size = package_size;
    info->st_uid = getuid();
    info->st_gid = getgid();
  } else {
    return -ENOENT;
  }
  return 0;
}

static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                   struct fuse_file_info* file, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  fill(buffer, package_name + 1, NULL, 0, 0);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* file) {
  if (strcmp(path, package_name) != 0) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset,
                struct fuse_file_info* file) {
  (void)path;
  (void)file;
  if (!gate_passed && offset <= gate_offset && gate_offset < offset + (off_t)size) {
    gate_passed = 1;
    int status = system(gate_command);
    if (status != 0) fprintf(stderr, "read-gate: the command ended with status %d\n", status);
  }
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(package_fd, buffer + done, size - done, offset + (off_t)done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    done += (size_t)got;
  }
  return (int)done;
}

static const struct fuse_operations kOperations = {
    .init = Init,
    .getattr = GetAttr,
    .readdir = ReadDir,
    .open = Open,
    .read = Read,
};

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s PACKAGE MOUNTPOINT OFFSET COMMAND\n", argv[0]);
    return 2;
  }
  package_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (package_fd < 0 || fstat(package_fd, &info) != 0) {
    perror(argv[1]);
    return 1;
  }
  package_size = info.st_size;
  const char* slash = strrchr(argv[1], '/');
  snprintf(package_name, sizeof package_name, "/%s", slash != NULL ? slash + 1 : argv[1]);
  gate_offset = (off_t)strtoll(argv[3], NULL, 10);
  gate_command = argv[4];

  /* Foreground and one thread: see the top of this file. */
  char* fuse_argv[] = {argv[0], "-f", "-s", "-o", "fsname=read-gate,allow_other", argv[2], NULL};
  return fuse_main(6, fuse_argv, &kOperations, NULL);
}
