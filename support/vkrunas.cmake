# vkrunas: the CGI identity wrapper. It uses the C library only, and its
# whole policy is compiled in: these cache options set it, `vkrunas -V`
# prints it.
set(VK_RUNAS_CALLER "www" CACHE STRING "vkrunas: the only user allowed to call it (the server's user)")
set(VK_RUNAS_DOC_ROOT "${VK_SERVER_ROOT}/htdocs" CACHE STRING "vkrunas: programs must live below this directory")
set(VK_RUNAS_USERDIR_SUFFIX "public_html" CACHE STRING "vkrunas: per-user directory below a home directory")
set(VK_RUNAS_LOG_EXEC "${VK_SERVER_ROOT}/logs/vkrunas_log" CACHE STRING "vkrunas: its log file")
set(VK_RUNAS_SAFE_PATH "/usr/local/bin:/usr/bin:/bin" CACHE STRING "vkrunas: PATH given to the program")
set(VK_RUNAS_UID_MIN 100 CACHE STRING "vkrunas: lowest user id a program may run as")
set(VK_RUNAS_GID_MIN 100 CACHE STRING "vkrunas: lowest group id a program may run as")
set(VK_RUNAS_UMASK "" CACHE STRING "vkrunas: umask (octal) for the program; empty keeps the caller's")

# Adds a vkrunas program with the given policy.
function(vk_add_runas target caller doc_root userdir log_exec safe_path uid_min gid_min umask_value)
  foreach(text IN ITEMS "${caller}" "${doc_root}" "${userdir}" "${log_exec}" "${safe_path}")
    if(text MATCHES "[\"\\\\]" OR text STREQUAL "")
      message(FATAL_ERROR "${target}: setting '${text}' must be non-empty, without quotes or backslashes")
    endif()
  endforeach()
  foreach(id IN ITEMS "${uid_min}" "${gid_min}")
    if(NOT id MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${target}: minimum id '${id}' is not a number")
    endif()
  endforeach()
  if(NOT umask_value STREQUAL "" AND NOT umask_value MATCHES "^0?[0-7][0-7]?[0-7]?$")
    message(FATAL_ERROR "${target}: umask '${umask_value}' is not an octal mode")
  endif()
  if(NOT doc_root MATCHES "^/" OR NOT log_exec MATCHES "^/")
    message(FATAL_ERROR "${target}: document root and log file must be absolute paths")
  endif()

  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/vkrunas.cpp)
  target_compile_definitions(${target} PRIVATE
    VK_VELKORD_USER="${caller}"
    VK_DOC_ROOT="${doc_root}"
    VK_USERDIR_SUFFIX="${userdir}"
    VK_LOG_EXEC="${log_exec}"
    VK_SAFE_PATH="${safe_path}"
    VK_UID_MIN=${uid_min}
    VK_GID_MIN=${gid_min})
  if(NOT umask_value STREQUAL "")
    string(REGEX REPLACE "^0" "" umask_digits "${umask_value}")
    target_compile_definitions(${target} PRIVATE VK_UMASK=0${umask_digits})
  endif()
endfunction()

vk_add_runas(vkrunas "${VK_RUNAS_CALLER}" "${VK_RUNAS_DOC_ROOT}" "${VK_RUNAS_USERDIR_SUFFIX}"
             "${VK_RUNAS_LOG_EXEC}" "${VK_RUNAS_SAFE_PATH}" "${VK_RUNAS_UID_MIN}"
             "${VK_RUNAS_GID_MIN}" "${VK_RUNAS_UMASK}")
# Set-user-id root once installed by root; it refuses everybody but the
# server's user.
install(TARGETS vkrunas DESTINATION bin
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE SETUID)

# The end-to-end tests run a second build with a policy they can set up:
# a scratch tree under /tmp and "nobody" as the caller. Never installed.
if(VK_BUILD_TESTS)
  vk_add_runas(vkrunas-e2e "nobody" "/tmp/vkrunas-e2e/htdocs" "public_html"
               "/tmp/vkrunas-e2e/vkrunas_log" "/usr/local/bin:/usr/bin:/bin" 100 100 027)
endif()
