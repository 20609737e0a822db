# ISA-L for the Windows program. Debian 12 packages ISA-L for Linux only, so the mingw build makes
# its own from Debian's source package of the same version (2.30.0-5, patches applied), which
# tools/install-deps.sh unpacks into VANDREL_ISAL_SOURCE. ISA-L's own makefile builds it for
# mingw-w64 (arch=mingw), with nasm for its assembly; the build copies the source into the build
# folder first, so that the unpacked source is only ever read, and builds it there once (about
# 13 s, measured here). Defines the imported library vandrel_isal, whose headers are included as
# <isa-l/igzip_lib.h>, as Debian's libisal-dev installs them.
set(VANDREL_ISAL_SOURCE /usr/local/src/isa-l-2.30.0-5 CACHE PATH
  "Debian's ISA-L source package, unpacked (tools/install-deps.sh puts it there)")
if(NOT EXISTS ${VANDREL_ISAL_SOURCE}/Makefile.unx OR
   NOT EXISTS ${VANDREL_ISAL_SOURCE}/include/igzip_lib.h)
  message(FATAL_ERROR "No ISA-L source in ${VANDREL_ISAL_SOURCE}: run tools/install-deps.sh")
endif()
find_program(VANDREL_NASM nasm REQUIRED)
# The generator's own program is Ninja: ISA-L's makefile needs make itself.
find_program(VANDREL_GNU_MAKE NAMES make gmake REQUIRED)

set(isal_build ${CMAKE_BINARY_DIR}/isa-l)
set(isal_library ${isal_build}/src/bin/isa-l.a)

# The headers in the layout Debian installs them in, copied when the build is configured so that
# they are there before anything that includes them is compiled.
file(GLOB isal_headers ${VANDREL_ISAL_SOURCE}/include/*.h)
file(COPY ${isal_headers} DESTINATION ${isal_build}/include/isa-l)

# Only the igzip unit (with the crc unit it takes along): the inflater and the CRC-32 are all
# the program calls. "nasm --reproducible" writes 0 where it would write the time of the
# assembly into each object; ar writes no times (D), and the makefile names every source by its
# path relative to the copy, so two build folders give the same library, byte for byte.
# The make's progress lines go to a log, shown only when it fails.
add_custom_command(
  OUTPUT ${isal_library}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${isal_build}/src
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${VANDREL_ISAL_SOURCE} ${isal_build}/src
  COMMAND sh -c "\"$0\" \"$@\" >make.log 2>&1 || { cat make.log; exit 1; }"
          ${VANDREL_GNU_MAKE} -C src -f Makefile.unx arch=mingw host_cpu=x86_64 units=igzip
          "AS=${VANDREL_NASM} --reproducible" CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR}
          "ARFLAGS=crD bin/isa-l.a" lib
  WORKING_DIRECTORY ${isal_build}
  DEPENDS ${VANDREL_ISAL_SOURCE}/Makefile.unx ${VANDREL_ISAL_SOURCE}/make.inc
  COMMENT "Building ISA-L for mingw-w64 from ${VANDREL_ISAL_SOURCE}"
  VERBATIM)
add_custom_target(vandrel_isal_build DEPENDS ${isal_library})

add_library(vandrel_isal STATIC IMPORTED GLOBAL)
set_target_properties(vandrel_isal PROPERTIES
  IMPORTED_LOCATION ${isal_library}
  INTERFACE_INCLUDE_DIRECTORIES ${isal_build}/include)
add_dependencies(vandrel_isal vandrel_isal_build)
