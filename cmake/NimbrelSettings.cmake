# Everything fixed at build time. Tests never rely on these defaults: every
# operation that touches a folder or the network takes its root as a parameter.

# On Windows the product folder lies in LocalSystem's own profile. A
# relative setting is taken under the system folder the program asks Windows
# for when it starts (wherever Windows is installed), so no drive is written
# here; an absolute one (a demo build's) is used as it is.
if(WIN32)
  set(_nimbrel_default_product_dir
      "config\\systemprofile\\AppData\\Local\\Quorvane\\quorvane-nimbrel")
else()
  set(_nimbrel_default_product_dir "/var/lib/quorvane/quorvane-nimbrel")
endif()

set(NIMBREL_PRODUCT_DIR "${_nimbrel_default_product_dir}" CACHE STRING
    "Folder that holds everything the connector owns (Windows: relative to the system folder unless absolute)")
if(NOT WIN32 AND NOT IS_ABSOLUTE "${NIMBREL_PRODUCT_DIR}")
  # Relative to whatever folder the program was started in: never wanted.
  message(FATAL_ERROR "NIMBREL_PRODUCT_DIR must be an absolute path here: ${NIMBREL_PRODUCT_DIR}")
endif()
set(NIMBREL_PORTAL_URL "https://portal.quorvane.com" CACHE STRING "Customer portal base address")
set(NIMBREL_RELEASE_STORE_URL "https://quorvane-nimbrel.s3.us-west-2.amazonaws.com" CACHE STRING
    "Release store endpoint")
set(NIMBREL_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Base64 of the Ed25519 public key that signs installer releases")
# Without a release key (the form tools/release-sign prints: 32 bytes, 44
# characters, the unused bits of the last one zero) the program can neither
# update itself nor accept a service archive. Such a build is still useful for
# development, so it builds, but it says what it is: here, in its version
# resource and in its log. scripts/release never makes one.
string(REGEX MATCH "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$" _nimbrel_key_form
             "${NIMBREL_RELEASE_PUBLIC_KEY}")
string(LENGTH "${NIMBREL_RELEASE_PUBLIC_KEY}" _nimbrel_key_length)
if(_nimbrel_key_form AND _nimbrel_key_length EQUAL 44)
  set(NIMBREL_DEVELOPMENT_BUILD OFF)
else()
  set(NIMBREL_DEVELOPMENT_BUILD ON)
  if(NIMBREL_RELEASE_PUBLIC_KEY STREQUAL "")
    set(_nimbrel_key_problem "no release key is set")
  else()
    set(_nimbrel_key_problem "NIMBREL_RELEASE_PUBLIC_KEY is not a Base64 Ed25519 public key")
  endif()
  message(STATUS "Development build: ${_nimbrel_key_problem}, so the program can neither update "
                 "itself nor install a service archive. scripts/release makes release builds.")
endif()
set(NIMBREL_EXTRA_CA_FILE "" CACHE FILEPATH
    "PEM file of one more trusted certification authority (the demo build adds the simulator's)")
set(NIMBREL_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "Public web roots compiled into the program")
set(NIMBREL_LOG_ENV "NIMBREL_LOG" CACHE STRING "Environment variable holding the log filter")
set(NIMBREL_BACKTRACE_ENV "NIMBREL_BACKTRACE" CACHE STRING
    "Environment variable that turns on call-stack capture in fatal-error reports")

option(NIMBREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(NIMBREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build (clang only): every library is compiled with libFuzzer's
# coverage hooks and the sanitizers, the targets under fuzz/ link libFuzzer.
# libstdc++'s own checks (bounds of operator[] and the like) are on too.
option(NIMBREL_FUZZ "Build the libFuzzer targets under fuzz/" OFF)
if(NIMBREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NIMBREL_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS
                      # libstdc++ 12's own std::stable_sort calls get_temporary_buffer,
                      # which clang 19 reports as deprecated in every caller.
                      -Wno-deprecated-declarations)
  add_link_options(-fsanitize=address,undefined)
endif()
