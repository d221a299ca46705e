# Prints the size of the static updater as it is built (as a package carries
# it) and stripped, and fails when the built program is over the limit: every
# package carries it, and the system-migration copy puts it on the system
# partition.
#
#   cmake -DPROGRAM=FILE -DSTRIP=STRIP -DLIMIT=BYTES -P updater-size.cmake
file(SIZE ${PROGRAM} size)
execute_process(COMMAND ${STRIP} -o ${PROGRAM}.stripped ${PROGRAM} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on ${PROGRAM}")
endif()
file(SIZE ${PROGRAM}.stripped stripped)
file(REMOVE ${PROGRAM}.stripped)
math(EXPR kib "${size} / 1024")
math(EXPR stripped_kib "${stripped} / 1024")
math(EXPR limit_kib "${LIMIT} / 1024")
message("updater: ${size} bytes (${kib} KiB) as built, ${stripped} bytes (${stripped_kib} KiB) "
        "stripped; limit ${LIMIT} bytes (${limit_kib} KiB) as built")
if(size GREATER LIMIT)
  message(FATAL_ERROR "updater: ${size} bytes, over the limit of ${LIMIT}")
endif()
