/* The block-write recorder of the power-cut test: a FUSE server that serves disk images, the
 * N-th IMAGE as MOUNTPOINT/diskN (disk0, disk1, ...), passes reads and writes through to it, and
 * appends to the one RECORD, in the order it sees them, every write (disk, offset, length,
 * bytes), every zeroed range (a discard or write-zeroes of the loop device above it comes as
 * fallocate) and every fsync (disk).
 *
 *   recorder RECORD MOUNTPOINT IMAGE...   (power-cut.sh builds it with the host's compiler)
 *
 * Several disks share the record so that a power cut falls on all of them at one instant: a
 * file system mounted inside another one's folder loses, at a cut, what its own disk had not
 * flushed, whatever the outer disk had. One thread serves them all (below), so the record's
 * order across disks is the order in which their requests were answered: a write that the
 * program saw finished on one disk stands before any flush that it asked for afterwards on
 * another.
 *
 * Runs in the foreground until MOUNTPOINT is unmounted. A loop device attached to
 * MOUNTPOINT/diskN carries a real file system; the loop driver turns that file system's cache
 * flushes (REQ_OP_FLUSH, and REQ_PREFLUSH or FUA writes, which the block layer splits into a
 * flush, the write and a flush because loop does not claim FUA) into vfs_fsync of its backing
 * file, which reaches us as FUSE_FSYNC. So an fsync record is the moment up to which a disk with
 * a volatile write cache would have had to keep every earlier write.
 *
 * Record format, little-endian: a 24-byte header per event, kind (one byte: 'W' write, 'Z'
 * zeroed range, 'F' fsync), the disk's number N (one byte), 6 bytes of padding, offset (u64),
 * length (u64); a 'W' header is followed by its `length` bytes. A record of one disk reads as
 * before the number was there: its byte was padding, always 0.
 *
 * What keeps the order of the record the order of the disk:
 *  - one thread (-s): requests are handled in the order the kernel queued them;
 *  - no write-back cache (FUSE_CAP_WRITEBACK_CACHE cleared): a write is answered only once it
 *    is in IMAGE and in the record, so the loop driver's write completes after we have it;
 *  - direct_io on every open: nothing of the image is kept in the FUSE file's page cache, so
 *    every read and write of the loop driver comes here, whether the loop device uses direct
 *    I/O (losetup --direct-io=on: O_DIRECT on its backing file) or buffered I/O. With the
 *    write-back cache off, a buffered write would reach us at once all the same; direct_io
 *    spares a second copy of the disk in memory and makes every read come from IMAGE.
 * fsync must be implemented: a server that answers FUSE_FSYNC with ENOSYS once has the kernel
 * turn every later fsync into a no-op (fc->no_fsync) that never reaches it.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxDisks = 4 };

struct Disk {
  int fd;
  off_t size;
};
static struct Disk disks[kMaxDisks];
static int disk_count;
static FILE* record;
/* Set once the record could not be written: every later request fails, so that the file
 * system above sees I/O errors rather than the test trusting a record with a hole in it. */
static int record_broken;

static int Record(char kind, uint64_t disk, uint64_t offset, uint64_t length,
                  const void* bytes) {
  unsigned char header[24] = {0};
  header[0] = (unsigned char)kind;
  header[1] = (unsigned char)disk;
  memcpy(header + 8, &offset, 8); /* x86-64 and arm64 are little-endian */
  memcpy(header + 16, &length, 8);
  if (fwrite(header, sizeof header, 1, record) != 1 ||
      (bytes != NULL && length > 0 && fwrite(bytes, length, 1, record) != 1)) {
    record_broken = 1;
    return -EIO;
  }
  return 0;
}

static void* Init(struct fuse_conn_info* conn, struct fuse_config* config) {
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->use_ino = 1;
  return NULL;
}

/* The number N of "/diskN", or -1 for any other path. */
static int DiskNumber(const char* path) {
  if (strncmp(path, "/disk", 5) != 0 || path[5] < '0' || path[5] >= '0' + disk_count ||
      path[6] != '\0') {
    return -1;
  }
  return path[5] - '0';
}

static int GetAttr(const char* path, struct stat* info, struct fuse_file_info* file) {
  (void)file;
  memset(info, 0, sizeof *info);
  int number = DiskNumber(path);
  if (strcmp(path, "/") == 0) {
    info->st_mode = S_IFDIR | 0755;
    info->st_nlink = 2;
    info->st_ino = 1;
  } else if (number >= 0) {
    info->st_mode = S_IFREG | 0600;
    info->st_nlink = 1;
    info->st_ino = 2 + (ino_t)number;
    info->st_size = disks[number].size;
    info->st_blksize = 4096;
    info->st_blocks = disks[number].size / 512;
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
  for (int number = 0; number < disk_count; ++number) {
    char name[] = "disk0";
    name[4] = (char)('0' + number);
    fill(buffer, name, NULL, 0, 0);
  }
  return 0;
}

/* The disk's number is kept in the file handle, which every later request carries. */
static int Open(const char* path, struct fuse_file_info* file) {
  int number = DiskNumber(path);
  if (number < 0) return -ENOENT;
  file->fh = (uint64_t)number;
  return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset,
                struct fuse_file_info* file) {
  (void)path;
  if (record_broken) return -EIO;
  int image_fd = disks[file->fh].fd;
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(image_fd, buffer + done, size - done, offset + (off_t)done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    done += (size_t)got;
  }
  return (int)done;
}

static int Write(const char* path, const char* bytes, size_t size, off_t offset,
                 struct fuse_file_info* file) {
  (void)path;
  if (record_broken) return -EIO;
  const struct Disk* disk = &disks[file->fh];
  /* The disk does not grow: a write past its end is the file system's mistake, not ours to
   * hide. */
  if (offset < 0 || offset + (off_t)size > disk->size) return -ENOSPC;
  size_t done = 0;
  while (done < size) {
    ssize_t put = pwrite(disk->fd, bytes + done, size - done, offset + (off_t)done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return -errno;
    done += (size_t)put;
  }
  int error = Record('W', file->fh, (uint64_t)offset, size, bytes);
  return error != 0 ? error : (int)size;
}

static int Fsync(const char* path, int datasync, struct fuse_file_info* file) {
  (void)path;
  (void)datasync;
  if (record_broken) return -EIO;
  /* IMAGE itself is scratch data: nothing to gain from flushing it to the real disk. The record
   * is pushed out to its file, so that a test can see the fsync arrive while the disk is in
   * use. */
  int error = Record('F', file->fh, 0, 0, NULL);
  if (error == 0 && fflush(record) != 0) {
    record_broken = 1;
    error = -EIO;
  }
  return error;
}

static int Fallocate(const char* path, int mode, off_t offset, off_t length,
                     struct fuse_file_info* file) {
  (void)path;
  if (record_broken) return -EIO;
  const struct Disk* disk = &disks[file->fh];
  /* The loop driver sends a discard as PUNCH_HOLE and a write-zeroes as ZERO_RANGE or
   * PUNCH_HOLE; both leave zeros, which is what a replay writes. Anything else (a plain
   * allocation) would change no byte and is refused. */
  if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))) return -EOPNOTSUPP;
  if (offset < 0 || offset + length > disk->size) return -EINVAL;
  if (fallocate(disk->fd, mode | FALLOC_FL_KEEP_SIZE, offset, length) != 0) return -errno;
  return Record('Z', file->fh, (uint64_t)offset, (uint64_t)length, NULL);
}

static void Destroy(void* data) {
  (void)data;
  if (fflush(record) != 0) record_broken = 1;
}

static const struct fuse_operations kOperations = {
    .init = Init,
    .getattr = GetAttr,
    .readdir = ReadDir,
    .open = Open,
    .read = Read,
    .write = Write,
    .fsync = Fsync,
    .fallocate = Fallocate,
    .destroy = Destroy,
};

int main(int argc, char** argv) {
  if (argc < 4 || argc > 3 + kMaxDisks) {
    fprintf(stderr, "usage: %s RECORD MOUNTPOINT IMAGE... (at most %d)\n", argv[0], kMaxDisks);
    return 2;
  }
  for (int index = 3; index < argc; ++index) {
    struct Disk* disk = &disks[disk_count++];
    disk->fd = open(argv[index], O_RDWR | O_CLOEXEC);
    struct stat info;
    if (disk->fd < 0 || fstat(disk->fd, &info) != 0) {
      perror(argv[index]);
      return 1;
    }
    disk->size = info.st_size;
  }
  record = fopen(argv[1], "wbe");
  if (record == NULL) {
    perror(argv[1]);
    return 1;
  }
  static char buffer[1 << 20];
  setvbuf(record, buffer, _IOFBF, sizeof buffer);

  /* Foreground and one thread: see the top of this file. */
  char* fuse_argv[] = {argv[0], "-f", "-s", "-o", "fsname=power-cut-recorder", argv[2], NULL};
  int status = fuse_main(6, fuse_argv, &kOperations, NULL);
  if (fclose(record) != 0) record_broken = 1;
  if (record_broken) {
    fprintf(stderr, "%s: the record could not be written whole\n", argv[1]);
    return 1;
  }
  return status;
}
