cmake_minimum_required(VERSION 3.25)

# Keeps the shell's two layers apart (run: cmake -DSOURCE_DIR=<src> -P check_layers.cmake).
#
# The platform layer (platform/) is the only code that talks to GTK, WebKit, GLib and the
# operating system; the core (every other source below SOURCE_DIR but tests/ and tools/)
# reaches them only through platform headers. So:
#   - a platform file includes no core header: only platform/*, and the shared foundation
#     result.h and runtime.h;
#   - a core file includes no header of those libraries or of POSIX, and calls none of their
#     functions (prefixed g_, gtk_, webkit_..., or a POSIX call such as ::close or waitpid).
# Each finding is printed; any finding fails the run.

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()

set(_foundation "result.h" "runtime.h")
set(_platform_headers
  "gtk/" "gdk/" "glib" "gio/" "gobject/" "webkit" "jsc/" "libsoup" "libsecret/" "sodium.h"
  "brotli/" "unistd.h" "sys/" "signal.h" "fcntl.h" "pwd.h" "grp.h" "dirent.h" "dlfcn.h" "poll.h"
  "pthread.h" "spawn.h" "termios.h" "time.h" "arpa/" "netinet/" "netdb.h" "semaphore.h")
set(_library_prefixes "g|gtk|gdk|webkit|jsc|soup|secret|sodium|randombytes|Brotli[A-Za-z]*")
set(_posix_calls
  open close read write pipe pipe2 dup dup2 fork vfork execl execlp execle execv execvp execve
  kill waitpid wait wait3 wait4 signal sigaction sigprocmask pthread_sigmask sigemptyset getpid
  getppid getuid geteuid getpwuid getpwuid_r mkdir mkdtemp rmdir unlink chmod fchmod chown stat
  lstat fstat access clock_gettime nanosleep usleep sleep pause alarm prctl fcntl ioctl poll
  select socket bind listen accept connect mmap munmap isatty setenv unsetenv putenv readlink
  realpath opendir readdir closedir dlopen dlsym)
list(JOIN _posix_calls "|" _posix_alternatives)
# Not preceded by a member access or a qualifier other than the global one.
set(_call_start "(^|[^.>:A-Za-z0-9_])(::)?")

set(_findings 0)
macro(_finding file what)
  file(RELATIVE_PATH _shown "${SOURCE_DIR}" "${file}")
  message("${_shown}: ${what}")
  math(EXPR _findings "${_findings} + 1")
endmacro()

file(GLOB_RECURSE _sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
foreach(_relative IN LISTS _sources)
  set(_file "${SOURCE_DIR}/${_relative}")
  file(READ "${_file}" _text)
  # Comments may name anything.
  string(REGEX REPLACE "//[^\n]*" "" _text "${_text}")
  string(REGEX MATCHALL "#include[ \t]*[<\"][^>\"\n]*[>\"]" _includes "${_text}")

  if(_relative MATCHES "^platform/")
    foreach(_include IN LISTS _includes)
      if(_include MATCHES "\"([^\"]*)\"")
        set(_header "${CMAKE_MATCH_1}")
        if(NOT _header MATCHES "^platform/" AND NOT _header IN_LIST _foundation)
          _finding("${_file}" "the platform layer includes the core header \"${_header}\"")
        endif()
      endif()
    endforeach()
  elseif(NOT _relative MATCHES "^(tests|tools)/")
    foreach(_include IN LISTS _includes)
      if(_include MATCHES "<([^>]*)>")
        set(_header "${CMAKE_MATCH_1}")
        foreach(_banned IN LISTS _platform_headers)
          string(FIND "${_header}" "${_banned}" _at)
          if(_at EQUAL 0)
            _finding("${_file}" "the core includes the platform library header <${_header}>")
          endif()
        endforeach()
      endif()
    endforeach()
    string(REGEX MATCHALL "${_call_start}((${_library_prefixes})_[A-Za-z0-9_]+)[ \t]*\\("
           _calls "${_text}")
    string(REGEX MATCHALL "${_call_start}(${_posix_alternatives})[ \t]*\\(" _posix "${_text}")
    foreach(_call IN LISTS _calls _posix)
      string(REGEX REPLACE "^[^A-Za-z_:]*(::)?([A-Za-z0-9_]+).*" "\\2" _name "${_call}")
      _finding("${_file}" "the core calls the platform function ${_name}()")
    endforeach()
  endif()
endforeach()

if(_findings GREATER 0)
  message(FATAL_ERROR "check_layers: ${_findings} finding(s); the platform layer is the only "
                      "way between the core and the system")
endif()
message("check_layers: the core and the platform layer stay apart")
