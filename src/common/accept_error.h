// What a failed accept(2) means for the loop that called it.
#pragma once

#include <cerrno>

namespace havrel {

enum class AcceptFailure {
    RetryNow, // the failure belongs to one connection (Linux also reports the
              // pending network errors of the new socket here)
    RetryLater, // descriptors or memory are short; they free up as connections end
    Permanent,
};

constexpr AcceptFailure classify_accept_error(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptFailure::RetryNow;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::RetryLater;
    default:
        return AcceptFailure::Permanent;
    }
}

} // namespace havrel
