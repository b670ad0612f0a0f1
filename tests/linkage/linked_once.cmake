# Fails when a library is linked more than once into one process: a strong
# symbol defined by two of the objects one program loads (the program itself
# and the build's shared libraries it needs, directly or not). Two copies of
# one library in a process work only by how the dynamic linker happens to
# resolve the duplicates, and each copy may keep state of its own.
#
#   cmake -DNM=<nm> -DOBJDUMP=<objdump> -DPROGRAMS=<file> -DLIBRARIES=<file> -P linked_once.cmake
#
# PROGRAMS lists the programs to check, LIBRARIES the build's shared
# libraries, one path a line. Weak symbols (inline functions, template
# instances) are one definition by rule and may repeat; the driver libraries
# the host loads at run time export only their two entry points (driver.map)
# and are no program's dependencies.
cmake_minimum_required(VERSION 3.20)

foreach(var NM OBJDUMP PROGRAMS LIBRARIES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "linked_once.cmake needs -D${var}=...")
  endif()
endforeach()

# Names the linker gives every program; never ours.
set(linker_names _init _fini _start _edata _end __bss_start __data_start data_start __dso_handle
    _IO_stdin_used __TMC_END__ __libc_csu_init __libc_csu_fini)

# Strong defined symbols of `file` into `out`. Programs: every global of the
# symbol table (a copy linked in but not exported still counts); shared
# libraries: what they export.
function(strong_symbols file dynamic out)
  if(dynamic)
    execute_process(COMMAND ${NM} -D --defined-only ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  else()
    execute_process(COMMAND ${NM} -g --defined-only ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR text STREQUAL "")  # stripped: what it exports is what is left
      execute_process(COMMAND ${NM} -D --defined-only ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
    endif()
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${err}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ [TDBRGS] [^\n]+" lines "${text}")
  list(TRANSFORM lines REPLACE "^[0-9a-fA-F]+ [TDBRGS] " "")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The libraries `file` names as needed (DT_NEEDED), by file name.
function(needed_names file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${file}: ${err}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n ]+" lines "${text}")
  list(TRANSFORM lines REPLACE "^NEEDED +" "")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

file(STRINGS ${PROGRAMS} programs)
file(STRINGS ${LIBRARIES} libraries)
list(LENGTH programs program_count)
if(program_count EQUAL 0)
  message(FATAL_ERROR "no programs listed in ${PROGRAMS}")
endif()
foreach(library IN LISTS libraries)
  get_filename_component(name ${library} NAME)
  set("path_of_${name}" ${library})
endforeach()

# The build's libraries a file loads, itself excluded, each once.
function(build_closure file out)
  set(seen)
  set(todo ${file})
  while(todo)
    list(POP_FRONT todo current)
    get_property(known GLOBAL PROPERTY "needed_${current}" SET)
    if(NOT known)
      needed_names(${current} names)
      set_property(GLOBAL PROPERTY "needed_${current}" "${names}")
    endif()
    get_property(names GLOBAL PROPERTY "needed_${current}")
    foreach(name IN LISTS names)
      if(DEFINED "path_of_${name}")
        set(path "${path_of_${name}}")
        if(NOT path IN_LIST seen)
          list(APPEND seen ${path})
          list(APPEND todo ${path})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

set(duplicates 0)
set(checked_libraries 0)
foreach(program IN LISTS programs)
  if(NOT EXISTS ${program})
    message(FATAL_ERROR "${program} is not built")
  endif()
  build_closure(${program} loaded)

  # Who defines each symbol in this process: variables named after symbols.
  set(defined_here)
  strong_symbols(${program} FALSE symbols)
  get_filename_component(program_name ${program} NAME)
  foreach(name IN LISTS symbols)
    if(NOT name IN_LIST linker_names)
      set("owner_${name}" "${program_name}")
      list(APPEND defined_here "${name}")
    endif()
  endforeach()
  foreach(library IN LISTS loaded)
    math(EXPR checked_libraries "${checked_libraries} + 1")
    get_filename_component(library_name ${library} NAME)
    if(NOT DEFINED "exports_${library}")
      strong_symbols(${library} TRUE symbols)
      set("exports_${library}" "${symbols}")
    endif()
    foreach(name IN LISTS "exports_${library}")
      if(DEFINED "owner_${name}")
        math(EXPR duplicates "${duplicates} + 1")
        message("${program_name}: ${name} is defined in both ${owner_${name}} and ${library_name}")
      else()
        set("owner_${name}" "${library_name}")
        list(APPEND defined_here "${name}")
      endif()
    endforeach()
  endforeach()
  foreach(name IN LISTS defined_here)
    unset("owner_${name}")
  endforeach()
endforeach()

if(checked_libraries EQUAL 0)
  message(FATAL_ERROR "none of the ${program_count} programs loads a library of the build: nothing was checked")
endif()
if(duplicates GREATER 0)
  message(FATAL_ERROR "${duplicates} symbols are linked more than once into one process")
endif()
message(STATUS "${program_count} programs, ${checked_libraries} loads of the build's libraries: each library is linked once")
