# Makes the Debian package of a build folder, as "cpack -G DEB" there does,
# into a scratch folder, and checks that it holds the program and its manual
# page where the install rules put them, and that the program it holds runs.
#   cmake -DBUILD=<build folder> -DSOURCE=<source tree> -DOUT=<scratch> -P deb_package.cmake
foreach(var BUILD SOURCE OUT CPACK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not given")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${BUILD}/CPackConfig.cmake" -B "${OUT}"
                WORKING_DIRECTORY "${BUILD}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${status}):\n${output}")
endif()

file(GLOB packages "${OUT}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${OUT}, found ${count}: ${packages}")
endif()

execute_process(COMMAND dpkg-deb --field "${packages}" Package Version Depends OUTPUT_VARIABLE fields
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT fields MATCHES "Package: korvane\n" OR NOT fields MATCHES "Version: 1\\.10\n"
   OR NOT fields MATCHES "Depends: [^\n]*libstdc\\+\\+")
  message(FATAL_ERROR "unexpected control fields:\n${fields}")
endif()

execute_process(COMMAND dpkg-deb -x "${packages}" "${OUT}/root" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed (${status})")
endif()
if(NOT EXISTS "${OUT}/root/usr/bin/korvane")
  message(FATAL_ERROR "the package holds no usr/bin/korvane")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${SOURCE}/korvane.1"
                        "${OUT}/root/usr/share/man/man1/korvane.1" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "usr/share/man/man1/korvane.1 is missing or differs from the source's korvane.1")
endif()
execute_process(COMMAND "${OUT}/root/usr/bin/korvane" --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "^Korvane 1\\.10, ")
  message(FATAL_ERROR "the packaged korvane --version gave ${status}: ${version}")
endif()
file(REMOVE_RECURSE "${OUT}")
