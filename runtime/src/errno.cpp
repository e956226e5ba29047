// Texts of the runtime's own statuses; system errors use strerror_r and
// resolver errors gai_strerror.

#include <netdb.h>

#include <cstring>

#include "vkr_errno.h"
#include "vkr_strings.h"

namespace {

// Turns a status number into a readable message in the caller's buffer. vkr_strerror tries the
// cases in a fixed order: success, the runtime's own statuses through own_text, the resolver
// range, system errno values and last a numbered fallback. own_text returns string literals or
// null, and the null is what sends the search on to the next range. Nothing is allocated or kept
// between calls.
const char *own_text(vkr_status status)
{
    switch (status) {
    // The case labels must stay distinct: two status macros with the same value would not compile
    // here. A new status needs a case of its own, or vkr_strerror goes on to the number ranges and
    // may end in the fallback text.
    case VKR_STATUS_NO_STAT:
        return "Could not perform a stat on the file.";
    case VKR_STATUS_NO_POOL:
        return "A new pool could not be created.";
    case VKR_STATUS_BAD_DATE:
        return "An invalid date has been provided";
    case VKR_STATUS_INVALID_SOCKET:
        return "An invalid socket was returned";
    case VKR_STATUS_NO_PROC:
        return "No process was provided and one was required.";
    case VKR_STATUS_NO_TIME:
        return "No time was provided and one was required.";
    case VKR_STATUS_NO_DIR:
        return "No directory was provided and one was required.";
    case VKR_STATUS_NO_LOCK:
        return "No lock was provided and one was required.";
    case VKR_STATUS_NO_POLL:
        return "No poll structure was provided and one was required.";
    case VKR_STATUS_NO_SOCKET:
        return "No socket was provided and one was required.";
    case VKR_STATUS_NO_THREAD:
        return "No thread was provided and one was required.";
    case VKR_STATUS_NO_THREAD_KEY:
        return "No thread key structure was provided and one was required.";
    // Returned where no errno describes the failure, such as a failed OpenSSL digest step or the
    // lack of a usable temporary directory.
    case VKR_STATUS_GENERAL:
        return "Internal error (specific information not available)";
    case VKR_STATUS_NO_SHM_AVAIL:
        return "No shared memory is currently available";
    case VKR_STATUS_BAD_IP:
        return "The specified IP address is invalid.";
    case VKR_STATUS_BAD_MASK:
        return "The specified network mask is invalid.";
    case VKR_STATUS_DSO_OPEN:
        return "DSO load failed";
    case VKR_STATUS_ABS_PATH:
        return "The given path is absolute";
    case VKR_STATUS_NOT_RELATIVE:
        return "The given path is relative";
    case VKR_STATUS_INCOMPLETE_PATH:
        return "The given path is incomplete";
    case VKR_STATUS_ABOVE_ROOT:
        return "The given path was above the root path";
    case VKR_STATUS_BAD_PATH:
        return "The given path is misformatted or contained invalid characters";
    case VKR_STATUS_PATH_WILD:
        return "The given path contained wildcard characters";
    case VKR_STATUS_PROC_UNKNOWN:
        return "The process is not recognized.";
    case VKR_STATUS_NO_ENTROPY:
        return "Not enough entropy to continue.";
    // This status and the next tell the two sides of a fork apart; they are outcomes rather than
    // failures.
    case VKR_STATUS_IN_CHILD:
        return "Your code just forked, and you are currently executing in the child process";
    case VKR_STATUS_IN_PARENT:
        return "Your code just forked, and you are currently executing in the parent process";
    case VKR_STATUS_DETACH:
        return "The specified thread is detached";
    case VKR_STATUS_NOT_DETACH:
        return "The specified thread is not detached";
    case VKR_STATUS_CHILD_DONE:
        return "The specified child process is done executing";
    case VKR_STATUS_CHILD_NOT_DONE:
        return "The specified child process is not done executing";
    case VKR_STATUS_TIMEUP:
        return "The timeout specified has expired";
    // vkr_stat, vkr_file_info_get and vkr_dir_read return this when a wanted field could not be
    // filled. The fields marked in valid can still be used.
    case VKR_STATUS_INCOMPLETE:
        return "Partial results are valid but processing is incomplete";
    case VKR_STATUS_BADCH:
        return "Bad character specified on command line";
    case VKR_STATUS_BADARG:
        return "Missing parameter for the specified command line option";
    // The file reads return this when read(2) or pread(2) yields 0 bytes.
    case VKR_STATUS_EOF:
        return "End of file found";
    // Also the result of vkr_dir_read at the end of a directory, so a caller that prints the
    // status there shows this wording.
    case VKR_STATUS_NOT_FOUND:
        return "Could not find specified socket in poll list.";
    // This status and the next two tell how shared memory is implemented, which is information and
    // not a failure.
    case VKR_STATUS_ANONYMOUS:
        return "Shared memory is implemented anonymously";
    case VKR_STATUS_FILEBASED:
        return "Shared memory is implemented using files";
    case VKR_STATUS_KEYBASED:
        return "Shared memory is implemented using a key system";
    case VKR_STATUS_INIT:
        return "There is no error, this value signifies an initialized error code";
    case VKR_STATUS_NOT_IMPLEMENTED:
        return "This function has not been implemented on this platform";
    case VKR_STATUS_MISMATCH:
        return "passwords do not match";
    case VKR_STATUS_BUSY:
        return "The given lock was busy.";
    case VKR_STATUS_BAD_URI:
        return "The URI could not be parsed";
    case VKR_STATUS_XML_ERROR:
        return "The XML document is malformed";
    default:
        return nullptr;
    }
}

} // namespace

char *vkr_strerror(vkr_status status, char *buf, size_t bufsize)
{
    // Without room for even a terminator nothing is written, and buf comes back as given, null
    // included.
    if (!buf || bufsize == 0)
        return buf;
    if (status == VKR_SUCCESS) {
        vkr_cpystrn(buf, "Success", bufsize);
    } else if (const char *text = own_text(status)) {
        vkr_cpystrn(buf, text, bufsize);
    } else if (status >= VKR_OS_START_EAIERR &&
               status < VKR_OS_START_EAIERR + VKR_OS_EAIERR_SPACE) {
        // The status holds the magnitude of the resolver's code.
        const int magnitude = status - VKR_OS_START_EAIERR;
        // Where the EAI_* constants are negative, as in glibc, the sign is put back:
        // VKR_OS_START_EAIERR + 2 becomes gai_strerror(-2). Elsewhere the magnitude is the code
        // itself.
        vkr_cpystrn(buf, gai_strerror(EAI_NONAME < 0 ? -magnitude : magnitude), bufsize);
    } else if (status > 0 && status < VKR_OS_START_ERROR) {
        // GNU strerror_r may return a static string instead of filling buf.
        char tmp[256];
        // msg may point at tmp or at a static string, so the text is taken from msg, and while tmp
        // is still in scope.
        const char *msg = strerror_r(status, tmp, sizeof tmp);
        vkr_cpystrn(buf, msg, bufsize);
    } else {
        // Reached by negative statuses and by positive ones that no range or case above covers.
        // The number stays in the text so that it can be looked up.
        vkr_snprintf(buf, bufsize, "Unrecognized resolver error %d", status);
    }
    return buf;
}
