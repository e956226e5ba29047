/* Moving bytes over sockets: send, receive, vectors, datagrams, sendfile. */
#include <limits.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net_internal.h"
#include "vkr_file_io.h"
#include "vkr_network_io.h"

namespace vkr_net {

namespace {

// Reads the monotonic clock in microseconds, so a deadline built from it does not move when the
// wall clock is set. A reading of 2 s and 345678 ns becomes 2000345.
int64_t monotonic_usec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

// Polls one descriptor until it is ready or timeout microseconds have passed. A negative timeout
// waits without limit; zero looks once and reports VKR_STATUS_TIMEOUT if nothing is ready.
vkr_status wait_fd(int fd, short events, vkr_interval_time timeout)
{
    struct pollfd pfd = {fd, events, 0};
    // The deadline is fixed before the loop, so a wait broken by signals goes on with the time
    // that is left instead of starting the full timeout again.
    const int64_t deadline = timeout >= 0 ? monotonic_usec() + timeout : 0;
    for (;;) {
        struct timespec ts, *tsp = nullptr;
        if (timeout >= 0) {
            // The deadline may already have passed, and ppoll refuses a negative time, hence the
            // floor of zero. With 1500000 left, tv_sec is 1 and tv_nsec 500000000.
            int64_t left = std::max<int64_t>(0, deadline - monotonic_usec());
            ts.tv_sec = static_cast<time_t>(left / 1000000);
            ts.tv_nsec = static_cast<long>((left % 1000000) * 1000);
            tsp = &ts;
        }
        int rc = ppoll(&pfd, 1, tsp, nullptr);
        if (rc > 0) {
            // POLLNVAL means that fd is not an open descriptor.
            if (pfd.revents & POLLNVAL)
                return EBADF;
            /* Errors and hang-ups show up in the call that follows. */
            return VKR_SUCCESS;
        }
        if (rc == 0)
            return VKR_STATUS_TIMEOUT;
        if (errno != EINTR)
            return errno;
        // Reached only after a signal. It ends the wait here if the time ran out meanwhile, and
        // otherwise the loop polls again for the rest.
        if (timeout >= 0 && monotonic_usec() >= deadline)
            return VKR_STATUS_TIMEOUT;
    }
}

vkr_status wait_for_io(vkr_socket *sock, bool for_read)
{
    return wait_fd(sock->fd, for_read ? POLLIN : POLLOUT, sock->timeout);
}

} // namespace vkr_net

namespace {

using vkr_net::wait_for_io;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

/* One transfer with the socket's timeout rules: op() is the system call,
 * returning a count or -1 with errno. A positive timeout waits for
 * readiness (first, when the last transfer was short). */
template <typename Op>
vkr_status transfer(vkr_socket *sock, bool for_read, size_t wanted, size_t *done, Op op)
{
    *done = 0;
    // Reading and writing have separate flags, so a short read does not make the next write wait.
    const int32_t incomplete = for_read ? VKR_INCOMPLETE_READ : VKR_INCOMPLETE_WRITE;
    if ((sock->options & incomplete) && sock->timeout > 0) {
        // The flag is dropped before the wait. If the wait times out, the next transfer goes
        // straight to the system call.
        sock->options &= ~incomplete;
        vkr_status rv = wait_for_io(sock, for_read);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    ssize_t n;
    for (;;) {
        n = op();
        if (n >= 0)
            break;
        if (errno == EINTR)
            continue;
        // With a timeout of zero or below there is no wait here, and EAGAIN goes back to the
        // caller at once.
        if (would_block(errno) && sock->timeout > 0) {
            vkr_status rv = wait_for_io(sock, for_read);
            if (rv != VKR_SUCCESS)
                return rv;
            continue;
        }
        return errno;
    }
    // A short count suggests that the kernel's buffer is now drained or full, so the next call
    // polls first and spares a system call likely to end in EAGAIN. If 100 bytes were wanted and
    // 40 moved, the flag is set.
    if (sock->timeout > 0 && static_cast<size_t>(n) < wanted)
        sock->options |= incomplete;
    *done = static_cast<size_t>(n);
    return VKR_SUCCESS;
}

bool eof_on_zero(const vkr_socket *sock)
{
    /* A datagram may be empty; a stream ends. */
    return sock->type != SOCK_DGRAM;
}

// With n of zero the vector is not touched, so vec may then be null.
size_t iov_total(const struct iovec *vec, int n)
{
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += vec[i].iov_len;
    return total;
}

// Makes one sendmsg call that may send only part of the vector; *len tells how many bytes went
// out. Entries past IOV_MAX are left for the caller to send, since the kernel refuses a longer
// vector as a whole.
vkr_status sendv_once(vkr_socket *sock, const struct iovec *vec, int nvec, size_t *len,
                      int flags = 0)
{
    nvec = std::min(nvec, IOV_MAX);
    struct msghdr msg {};
    // msghdr has no const member for the vector, but sendmsg only reads it, so the cast changes
    // nothing for the caller.
    msg.msg_iov = const_cast<struct iovec *>(vec);
    msg.msg_iovlen = static_cast<size_t>(nvec);
    // The total covers just the entries that survived the cut to IOV_MAX, so sending all of those
    // is not taken for a short transfer. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a
    // SIGPIPE that could end the process.
    return transfer(sock, false, iov_total(vec, nvec), len,
                    [&] { return sendmsg(sock->fd, &msg, MSG_NOSIGNAL | flags); });
}

/* Send the whole vector unless the socket says "later" or fails; *sent
 * gets what went out. */
vkr_status sendv_all(vkr_socket *sock, const struct iovec *vec, int nvec, size_t *sent)
{
    *sent = 0;
    // Entries are copied to the stack in groups of up to 64, so the first one can be trimmed
    // without changing the caller's vector.
    constexpr int window = 64;
    int index = 0;
    size_t skip = 0; /* bytes of vec[index] already sent */
    while (index < nvec) {
        // Steps over entries that are empty or fully sent. This also guarantees that the window
        // built below starts with at least one unsent byte.
        if (vec[index].iov_len == skip) {
            index++;
            skip = 0;
            continue;
        }
        struct iovec part[window];
        int count = 0;
        for (int i = index; i < nvec && count < window; i++, count++) {
            part[count] = vec[i];
            // Only the first entry of a window can be partly sent, so it alone is moved forward by
            // skip.
            if (i == index) {
                part[count].iov_base = static_cast<char *>(vec[i].iov_base) + skip;
                part[count].iov_len -= skip;
            }
        }
        size_t n = 0;
        vkr_status rv = sendv_once(sock, part, count, &n);
        *sent += n;
        if (rv != VKR_SUCCESS)
            return rv;
        // There was something to send, so a count of zero means no progress. Returning here keeps
        // the loop from spinning.
        if (n == 0)
            return VKR_STATUS_AGAIN;
        // Spreads the count over the entries. With entries of 10 and 20 bytes and n = 15, the
        // first takes 10, then index is 1 and skip is 5, and the next window starts at byte 5 of
        // the second entry.
        while (n > 0 && index < nvec) {
            size_t left = vec[index].iov_len - skip;
            if (n >= left) {
                n -= left;
                index++;
                skip = 0;
            } else {
                skip += n;
                n = 0;
            }
        }
    }
    return VKR_SUCCESS;
}

/* The file part of sendfile: *sent gets the bytes that went out. */
vkr_status send_file_range(vkr_socket *sock, int filefd, vkr_off offset, size_t length,
                           size_t *sent)
{
    *sent = 0;
    /* The largest count one sendfile(2) call moves on Linux. */
    constexpr size_t chunk_max = 0x7ffff000;
    // sendfile advances this copy itself, so each round goes on where the last one stopped while
    // the caller's offset stays as it was.
    off_t off = static_cast<off_t>(offset);
    while (*sent < length) {
        // A length of 3221225472 (3 GiB) needs at least two calls: up to 2147479552 bytes, then
        // the other 1073745920.
        size_t want = std::min(length - *sent, chunk_max);
        size_t n = 0;
        vkr_status rv =
            transfer(sock, false, want, &n, [&] { return sendfile(sock->fd, filefd, &off, want); });
        *sent += n;
        if (rv != VKR_SUCCESS)
            return rv;
        if (n == 0)
            return VKR_STATUS_EOF; /* the file is shorter than asked */
    }
    return VKR_SUCCESS;
}

// Checks the arguments for both vector sends. A null vec is accepted when nvec is zero, and *len
// is set to 0 on bad arguments if len itself is there.
vkr_status sendv_checked(vkr_socket *sock, const struct iovec *vec, int32_t nvec, size_t *len,
                         int flags)
{
    if (!sock || !len || nvec < 0 || (!vec && nvec > 0)) {
        if (len)
            *len = 0;
        return EINVAL;
    }
    // Nothing to send counts as success, without a system call.
    if (iov_total(vec, nvec) == 0) {
        *len = 0;
        return VKR_SUCCESS;
    }
    return sendv_once(sock, vec, nvec, len, flags);
}

} // namespace

extern "C" {

// Sends once. *len holds the size of buf on entry and the bytes sent on return, which can be
// fewer. On EINVAL it is left alone.
vkr_status vkr_socket_send(vkr_socket *sock, const char *buf, size_t *len)
{
    if (!sock || !len || (!buf && *len))
        return EINVAL;
    // The request is copied because transfer sets *len to 0 before the system call runs.
    const size_t wanted = *len;
    if (wanted == 0)
        return VKR_SUCCESS;
    return transfer(sock, false, wanted, len,
                    [&] { return send(sock->fd, buf, wanted, MSG_NOSIGNAL); });
}

vkr_status vkr_socket_sendv(vkr_socket *sock, const struct iovec *vec, int32_t nvec, size_t *len)
{
    return sendv_checked(sock, vec, nvec, len, 0);
}

vkr_status vkr_socket_sendv_more(vkr_socket *sock, const struct iovec *vec, int32_t nvec,
                                 size_t *len)
{
#ifdef MSG_MORE
    // MSG_MORE tells the kernel that more data follows, so it may hold back a partly filled frame.
    return sendv_checked(sock, vec, nvec, len, MSG_MORE);
#else
    return sendv_checked(sock, vec, nvec, len, 0);
#endif
}

vkr_status vkr_socket_sendto(vkr_socket *sock, vkr_sockaddr *where, int32_t flags, const char *buf,
                             size_t *len)
{
    if (!sock || !where || !len || (!buf && *len))
        return EINVAL;
    const size_t wanted = *len;
    // There is no shortcut for a length of zero as in vkr_socket_send, because an empty datagram
    // is a message of its own.
    return transfer(sock, false, wanted, len, [&] {
        return sendto(sock->fd, buf, wanted, flags | MSG_NOSIGNAL,
                      reinterpret_cast<const struct sockaddr *>(&where->sa), where->salen);
    });
}

vkr_status vkr_socket_recvfrom(vkr_sockaddr *from, vkr_socket *sock, int32_t flags, char *buf,
                               size_t *len)
{
    if (!from || !sock || !len || (!buf && *len))
        return EINVAL;
    const size_t wanted = *len;
    struct sockaddr_storage ss;
    socklen_t slen = 0;
    vkr_status rv = transfer(sock, true, wanted, len, [&] {
        // recvfrom overwrites the length with the size of the sender's address, so each try has to
        // start from the full buffer size.
        slen = sizeof(ss);
        return recvfrom(sock->fd, buf, wanted, flags, reinterpret_cast<struct sockaddr *>(&ss),
                        &slen);
    });
    if (rv != VKR_SUCCESS)
        return rv;
    // A length of zero means that the kernel gave no sender, as a connected stream may do; from
    // then keeps its old contents.
    if (slen > 0) {
        vkr_pool *pool = from->pool;
        vkr_net::sockaddr_from_kernel(from, reinterpret_cast<struct sockaddr *>(&ss), slen);
        from->pool = pool;
    }
    // Asking for zero bytes also yields zero, so only a real request can report the end of the
    // stream.
    if (*len == 0 && wanted > 0 && eof_on_zero(sock))
        return VKR_STATUS_EOF;
    return VKR_SUCCESS;
}

vkr_status vkr_socket_recv(vkr_socket *sock, char *buf, size_t *len)
{
    if (!sock || !len || (!buf && *len))
        return EINVAL;
    const size_t wanted = *len;
    // Returning early keeps an empty request from being taken for the end of the stream below.
    if (wanted == 0)
        return VKR_SUCCESS;
    vkr_status rv =
        transfer(sock, true, wanted, len, [&] { return recv(sock->fd, buf, wanted, 0); });
    if (rv != VKR_SUCCESS)
        return rv;
    if (*len == 0 && eof_on_zero(sock))
        return VKR_STATUS_EOF;
    return VKR_SUCCESS;
}

/* *offset is read, not advanced: *len says how far the caller got. */
vkr_status vkr_socket_sendfile(vkr_socket *sock, vkr_file *file, vkr_hdtr *hdtr, vkr_off *offset,
                               size_t *len, int32_t flags)
{
    (void)flags;
    if (!sock || !file || !offset || !len || *offset < 0)
        return EINVAL;
    // A count above zero needs its array; an array may be null when its count is zero.
    if (hdtr &&
        (hdtr->numheaders < 0 || hdtr->numtrailers < 0 ||
         (hdtr->numheaders > 0 && !hdtr->headers) || (hdtr->numtrailers > 0 && !hdtr->trailers)))
        return EINVAL;
    int filefd = -1;
    vkr_status rv = vkr_os_file_get(&filefd, file);
    if (rv != VKR_SUCCESS)
        return rv;

    size_t file_len = *len;
    *len = 0;
    // A length of zero asks for everything from the offset to the end. A file of 1000 bytes with
    // an offset of 400 gives 600; an offset at or past the end gives 0, and then only headers and
    // trailers are sent.
    if (file_len == 0) {
        struct stat st;
        if (fstat(filefd, &st) != 0)
            return errno;
        file_len = st.st_size > *offset ? static_cast<size_t>(st.st_size - *offset) : 0;
    }
    const int numheaders = hdtr ? hdtr->numheaders : 0;
    const int numtrailers = hdtr ? hdtr->numtrailers : 0;
    const size_t header_len = numheaders ? iov_total(hdtr->headers, numheaders) : 0;
    const size_t trailer_len = numtrailers ? iov_total(hdtr->trailers, numtrailers) : 0;

    /* Cork so headers, file and trailers leave in full frames, unless the
     * caller has corked already (then it also uncorks). */
    bool corked_here = false;
    if ((header_len || trailer_len) && !(sock->options & VKR_TCP_NOPUSH) &&
        (sock->family == AF_INET || sock->family == AF_INET6) && sock->type == SOCK_STREAM) {
        rv = vkr_socket_opt_set(sock, VKR_TCP_NOPUSH, 1);
        if (rv != VKR_SUCCESS)
            return rv;
        corked_here = true;
    }

    // Each stage sets sent even when it fails part way, so total is right on the error paths too.
    size_t total = 0, sent = 0;
    rv = VKR_SUCCESS;
    if (header_len) {
        rv = sendv_all(sock, hdtr->headers, numheaders, &sent);
        total += sent;
    }
    // Each later stage runs only if the one before it sent everything. Otherwise file or trailer
    // bytes would land in the middle of an unfinished part.
    if (rv == VKR_SUCCESS && file_len) {
        rv = send_file_range(sock, filefd, *offset, file_len, &sent);
        total += sent;
    }
    if (rv == VKR_SUCCESS && trailer_len) {
        rv = sendv_all(sock, hdtr->trailers, numtrailers, &sent);
        total += sent;
    }

    // The cork comes off after a failure as well, or the last partial frame could stay held back.
    // An error from the send outranks an uncork error, unless it was only "try again".
    if (corked_here) {
        vkr_status uncork = vkr_socket_opt_set(sock, VKR_TCP_NOPUSH, 0);
        if (rv == VKR_SUCCESS || would_block(rv))
            rv = uncork != VKR_SUCCESS ? uncork : rv;
    }
    *len = total;
    /* A socket that took part of it has made progress: the caller sends the
     * rest later. "Try again" only when nothing moved. */
    if (would_block(rv) && total > 0)
        return VKR_SUCCESS;
    // Other errors are returned with *len still telling what went out, for example VKR_STATUS_EOF
    // when the file ends before the asked length.
    return rv;
}

} // extern "C"
