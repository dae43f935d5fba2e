// COPY data through the connection channel (placeholder: no COPY is accepted yet).
#include <cerrno>

#include "registry/registry.h"

int readCopyData(ClientData, char *, int, int *errorCodePtr) noexcept {
    *errorCodePtr = EBUSY;
    return -1;
}

int writeCopyData(ClientData, const char *, int, int *errorCodePtr) noexcept {
    *errorCodePtr = EBUSY;
    return -1;
}

int completeCopy(ConnectionRecord *, int *) noexcept { return 0; }
