/*
 * Makes each directory object a POSIXDirectoryImpl over the real disk or a given FileSystem;
 * destroy deletes it.
 */
#include "runtime/Directory.h"

#include "runtime/FileSystem.h"
#include "runtime/POSIXDirectoryImpl.h"

namespace fmr {

DirectoryImpl* DirectoryImpl::create() { return new POSIXDirectoryImpl(FileSystem::posix()); }

DirectoryImpl* DirectoryImpl::create(FileSystem& fileSystem) {
    return new POSIXDirectoryImpl(fileSystem);
}

const char* DirectoryImpl::openPath() const {
    // A closed directory or a null path both yield the empty text.
    const char* recorded = isOpen() ? path() : nullptr;
    return recorded ? recorded : "";
}

void DirectoryImpl::destroy(DirectoryImpl* directory) { delete directory; }

}  // namespace fmr
