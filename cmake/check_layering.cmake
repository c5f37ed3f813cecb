# Fails when a library includes a platform header of a part it must not
# depend on: text, os and net stand on core alone, the domain on core, the
# adapters on core and text. A header's part is the platform part whose
# include directory holds it (under PLATFORM, the real tree); the sources
# checked are those under SCAN (the real tree, or a planted copy). The
# self-updater includes none of the command layer's headers.
# EXPECT, when given, lists the "file:header" faults the planted copy must
# show, no more and no fewer.
#   cmake -DPLATFORM=components/platform -DSCAN=dir [-DEXPECT=list] -P check_layering.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT PLATFORM OR NOT SCAN)
  message(FATAL_ERROR "usage: cmake -DPLATFORM=dir -DSCAN=dir -P check_layering.cmake")
endif()

set(parts core text os net)
foreach(part ${parts})
  foreach(kind include/ortavi_platform testing/include/ortavi_platform_testing)
    file(GLOB headers RELATIVE ${PLATFORM}/${part}/${kind} ${PLATFORM}/${part}/${kind}/*.hpp)
    string(REGEX MATCH "[a-z_]+$" ns ${kind})
    foreach(h ${headers})
      set(owner_${ns}/${h} ${part})
    endforeach()
  endforeach()
endforeach()

# Directory (relative to SCAN) and the parts it may include.
set(rules
  "components/platform/core:core"
  "components/platform/text:core,text"
  "components/platform/os:core,os"
  "components/platform/net:core,net"
  "components/domain:core"
  "components/adapters:core,text")

set(faults "")
set(found "")
foreach(rule ${rules})
  string(REPLACE ":" ";" rule "${rule}")
  list(GET rule 0 dir)
  list(GET rule 1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  file(GLOB_RECURSE sources ${SCAN}/${dir}/*.cpp ${SCAN}/${dir}/*.hpp)
  foreach(src ${sources})
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]ortavi_platform(_testing)?/")
    foreach(line ${lines})
      string(REGEX MATCH "ortavi_platform(_testing)?/[A-Za-z0-9_.]+" header "${line}")
      set(owner "${owner_${header}}")
      file(RELATIVE_PATH shown ${SCAN} ${src})
      if(NOT owner IN_LIST allowed)
        list(APPEND found "${shown}:${header}")
      endif()
      if(owner STREQUAL "")
        list(APPEND faults "${shown} includes ${header}, which no platform part declares")
      elseif(NOT owner IN_LIST allowed)
        list(APPEND faults "${shown} includes ${header} of platform/${owner}")
      endif()
    endforeach()
  endforeach()
endforeach()

# The self-updater stands below the command layer: of the desktop's headers
# it includes only its own.
set(desktop ${PLATFORM}/../../apps/desktop)
file(GLOB own RELATIVE ${desktop}/update/include ${desktop}/update/include/ortavi_desktop/*.hpp)
file(GLOB_RECURSE sources ${SCAN}/apps/desktop/update/*.cpp ${SCAN}/apps/desktop/update/*.hpp)
foreach(src ${sources})
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]ortavi_desktop/")
  foreach(line ${lines})
    string(REGEX MATCH "ortavi_desktop/[A-Za-z0-9_.]+" header "${line}")
    if(NOT header IN_LIST own)
      file(RELATIVE_PATH shown ${SCAN} ${src})
      list(APPEND found "${shown}:${header}")
      list(APPEND faults "${shown} includes ${header} of the command layer")
    endif()
  endforeach()
endforeach()

if(DEFINED EXPECT)
  list(SORT found)
  list(SORT EXPECT)
  if(NOT found STREQUAL EXPECT)
    message(FATAL_ERROR "expected the faults ${EXPECT}, found ${found}")
  endif()
  message(STATUS "caught ${found}")
  return()
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "forbidden includes:\n  ${text}")
endif()
message(STATUS "layering holds")
