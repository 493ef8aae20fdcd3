# The folders form a stack, and the build holds it: each library of a folder compiles with
# its own folder and the folders below on its include path, nothing else.
#   core < platform < mainwindow < document, processing < app
# document and processing stand side by side.
#
# For every library of a stack folder this takes the command the build compiles one of its
# sources with (compile_commands.json) and runs the preprocessor with it:
#   - on that source itself, which must pass (so the command is a working one), and
#   - on a probe that includes a header of each folder above or beside it (and the window's
#     generated form header), which must fail because that header is not found.
# It also fails for a source that includes by a relative or absolute path, which would get
# round the include path.
#
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<sources> -DWORK_DIR=<scratch> -P upward.cmake

cmake_minimum_required(VERSION 3.25)

set(folders core platform mainwindow document processing app)
set(rank_core 0)
set(rank_platform 1)
set(rank_mainwindow 2)
set(rank_document 3)
set(rank_processing 3)
set(rank_app 4)

set(faults "")

# Includes that name a file by a path of its own.
foreach(folder ${folders})
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.|/)")
    foreach(line ${lines})
      string(APPEND faults "${source}: an include by path gets round the stack: ${line}\n")
    endforeach()
  endforeach()
endforeach()

# One header of each folder (the first by name), and the generated one of the window.
foreach(folder ${folders})
  file(GLOB headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h)
  list(SORT headers)
  list(LENGTH headers count)
  if(count GREATER 0)
    list(GET headers 0 header_${folder})
  endif()
endforeach()
list(APPEND header_mainwindow mainwindow/ui_formmain.h)
if(NOT EXISTS ${BUILD_DIR}/generated/mainwindow/ui_formmain.h)
  message(FATAL_ERROR "no generated mainwindow/ui_formmain.h in ${BUILD_DIR}/generated: build the tree first")
endif()

file(READ ${BUILD_DIR}/compile_commands.json commands)
string(JSON entries LENGTH "${commands}")
math(EXPR last "${entries} - 1")
set(seen_targets "")
set(seen_folders "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  string(JSON directory GET "${commands}" ${i} directory)
  file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
  if(NOT relative MATCHES "^([a-z]+)/[^/]+\\.cpp$")
    continue()
  endif()
  set(folder ${CMAKE_MATCH_1})
  if(NOT folder IN_LIST folders)
    continue()
  endif()
  if(NOT command MATCHES "CMakeFiles/([^/ ]+)\\.dir/")
    message(FATAL_ERROR "no target in the command for ${relative}")
  endif()
  set(target ${CMAKE_MATCH_1})
  if(target IN_LIST seen_targets)
    continue()
  endif()
  list(APPEND seen_targets ${target})
  list(APPEND seen_folders ${folder})

  # The command without its output, input and dependency file, to preprocess something else.
  separate_arguments(arguments UNIX_COMMAND "${command}")
  set(base "")
  set(skip_next FALSE)
  foreach(argument ${arguments})
    if(skip_next)
      set(skip_next FALSE)
    elseif(argument MATCHES "^-(o|MT|MF|MQ)$")
      set(skip_next TRUE)
    elseif(NOT argument MATCHES "^-(c|MD|MMD)$" AND NOT argument STREQUAL file)
      list(APPEND base ${argument})
    endif()
  endforeach()

  execute_process(COMMAND ${base} -E -o /dev/null ${file} WORKING_DIRECTORY ${directory}
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    string(APPEND faults "${target}: its own source ${relative} does not preprocess with its command:\n${errors}\n")
    continue()
  endif()

  foreach(above ${folders})
    if(above STREQUAL folder OR rank_${above} LESS rank_${folder})
      continue()
    endif()
    foreach(header ${header_${above}})
      set(probe ${WORK_DIR}/${target}/probe.cpp)
      file(WRITE ${probe} "#include \"${header}\"\n")
      execute_process(COMMAND ${base} -E -o /dev/null ${probe} WORKING_DIRECTORY ${directory}
                      RESULT_VARIABLE result ERROR_VARIABLE errors)
      if(result EQUAL 0)
        string(APPEND faults "${target} (${folder}/) compiles an include of ${header}, which is above or beside it\n")
      elseif(NOT errors MATCHES "${header}: No such file")
        string(APPEND faults "${target} (${folder}/): the include of ${header} fails, but not for want of it:\n${errors}\n")
      else()
        message(STATUS "${target} (${folder}/): ${header} not found, as it must not be")
      endif()
    endforeach()
  endforeach()
endforeach()

# Every folder with sources was probed.
foreach(folder ${folders})
  file(GLOB sources ${SOURCE_DIR}/${folder}/*.cpp)
  if(sources AND NOT folder IN_LIST seen_folders)
    string(APPEND faults "no command in ${BUILD_DIR}/compile_commands.json compiles a source of ${folder}/\n")
  endif()
endforeach()
list(LENGTH seen_targets probed)

if(faults)
  message(FATAL_ERROR "${faults}")
endif()
message(STATUS "every include up or across the stack fails to compile (${probed} libraries probed)")
