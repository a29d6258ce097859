#pragma once
// Tests: a disk that fills up. While a FullDiskVfs is alive it is SQLite's default file layer,
// passing everything to the one it replaced; while `full` is set every write answers
// SQLITE_FULL, as a file system with no space left does. It counts the syncs (writes forced to
// the disk) too. Stores opened afterwards use it.
// While `modesCount` is set, a file whose owner may not write it opens read-only, as the system's
// layer opens it for a user who is not root once the system refuses to open it for writing: the
// tests may run as root, whose writes no file mode stops.
// A connection keeps the file layer it was opened with, and a store can outlive the test that
// filled its disk (held by a queue still draining): the layer itself is therefore static and
// stays usable after the object goes, passing everything through.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

class FullDiskVfs {
  public:
    std::atomic<bool> full{false};
    std::atomic<bool> modesCount{false};
    std::atomic<int> syncs{0};

    FullDiskVfs() {
        if (!rootLayer()) rootLayer() = sqlite3_vfs_find(nullptr);
        sqlite3_vfs* root = rootLayer();
        sqlite3_vfs& vfs = layer();
        vfs = *root;
        vfs.zName = "full-disk";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + root->szOsFile;
        vfs.xOpen = &open;
        vfs.pNext = nullptr;
        current().store(this);
        sqlite3_vfs_register(&vfs, 1);
    }
    ~FullDiskVfs() {
        sqlite3_vfs_register(rootLayer(), 1);
        sqlite3_vfs_unregister(&layer());
        current().store(nullptr);
    }
    FullDiskVfs(const FullDiskVfs&) = delete;
    FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };
    static std::atomic<FullDiskVfs*>& current() {
        static std::atomic<FullDiskVfs*> c{nullptr};
        return c;
    }
    static sqlite3_vfs& layer() {
        static sqlite3_vfs vfs{};
        return vfs;
    }
    static sqlite3_vfs*& rootLayer() {
        static sqlite3_vfs* r = nullptr;
        return r;
    }
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* outFlags) {
        auto* f = reinterpret_cast<File*>(file);
        std::memset(f, 0, sizeof(File));
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        sqlite3_vfs* root = rootLayer();
        const FullDiskVfs* disk = current().load();
        struct stat st {};
        if (disk && disk->modesCount.load() && name && (flags & SQLITE_OPEN_READWRITE) &&
            ::stat(name, &st) == 0 && !(st.st_mode & S_IWUSR))
            flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
        const int rc = root->xOpen(root, name, f->real, flags, outFlags);
        f->base.pMethods = f->real->pMethods ? &kMethods : nullptr;
        return rc;
    }

    static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
    static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xRead(real(f), b, n, o);
    }
    static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        const FullDiskVfs* disk = current().load();
        if (disk && disk->full.load()) return SQLITE_FULL;
        return real(f)->pMethods->xWrite(real(f), b, n, o);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) {
        return real(f)->pMethods->xTruncate(real(f), size);
    }
    static int sync(sqlite3_file* f, int flags) {
        if (FullDiskVfs* disk = current().load()) ++disk->syncs;
        return real(f)->pMethods->xSync(real(f), flags);
    }
    static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
        return real(f)->pMethods->xFileSize(real(f), size);
    }
    static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
    static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
    static int checkReservedLock(sqlite3_file* f, int* out) {
        return real(f)->pMethods->xCheckReservedLock(real(f), out);
    }
    static int fileControl(sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
    }
    static int sectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
    static int deviceCharacteristics(sqlite3_file* f) {
        return real(f)->pMethods->xDeviceCharacteristics(real(f));
    }
    static int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    }
    static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    }
    static void shmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
    static int shmUnmap(sqlite3_file* f, int deleteFlag) {
        return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
    }

    // Version 2: shared memory for the write-ahead log; no memory mapping.
    // clang-format off
    static constexpr sqlite3_io_methods kMethods = {
        2, &close, &read, &write, &truncate, &sync, &fileSize, &lock, &unlock,
        &checkReservedLock, &fileControl, &sectorSize, &deviceCharacteristics,
        &shmMap, &shmLock, &shmBarrier, &shmUnmap, nullptr, nullptr,
    };
    // clang-format on
};
