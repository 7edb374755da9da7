# Writes OUT, the licence notices: a first line, then one block per component
# (80 "=", its name and version, 80 "=", its licence as published, a blank
# line). Inputs: LINKED (a file of library and package files, one a line, as
# pel_notice_inputs writes it), SQLITE_HEADER (the compiled-in SQLite's
# sqlite3.h), LOCK (the pages' package-lock.json) and NODE_MODULES, and
# BRIDGE_LOCK and BRIDGE_NODE_MODULES (the bridge's).
string(REPEAT "=" 80 rule)
set(text "Pellistan includes the software listed below; their licences follow.\n\n")

function(notice name version licence)
  string(REGEX REPLACE "\n+$" "" licence "${licence}")
  set(text "${text}${rule}\n${name} ${version}\n${rule}\n${licence}\n\n" PARENT_SCOPE)
endfunction()

# SQLite, compiled into the program from its amalgamation.
file(STRINGS ${SQLITE_HEADER} v REGEX "^#define SQLITE_VERSION +\"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" sqliteVersion "${v}")
notice("SQLite" "${sqliteVersion}" "The author disclaims copyright to this source code.  In place of
a legal notice, here is a blessing:

   May you do good and not evil.
   May you find forgiveness for yourself and forgive others.
   May you share freely, never taking more than you give.")

# The Debian packages owning the linked files, by their source package.
file(STRINGS ${LINKED} files)
set(sources "")
foreach(f ${files})
  file(REAL_PATH "${f}" real)
  execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    execute_process(COMMAND dpkg-query -S "${f}" OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "notices: no Debian package owns ${f}")
  endif()
  string(REGEX REPLACE "[:,].*" "" pkg "${owner}")
  string(STRIP "${pkg}" pkg)
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package}\t\${source:Upstream-Version}" ${pkg}
                  OUTPUT_VARIABLE src RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "notices: can't read package ${pkg}")
  endif()
  string(REPLACE "\t" ";" src "${src}")
  list(GET src 0 srcName)
  if(NOT DEFINED seen_${srcName})
    set(seen_${srcName} TRUE)
    list(APPEND sources ${srcName})
    list(GET src 1 version_${srcName})
    set(copyright_${srcName} /usr/share/doc/${pkg}/copyright)
  endif()
endforeach()
list(SORT sources CASE INSENSITIVE)
foreach(s ${sources})
  if(NOT EXISTS "${copyright_${s}}")
    message(FATAL_ERROR "notices: ${copyright_${s}} is missing")
  endif()
  file(READ "${copyright_${s}}" licence)
  notice("${s}" "${version_${s}}" "${licence}")
endforeach()

# The production packages of an npm lock (not dev, not omitted peers), with
# the licence files installed beside it, else the lock's licence name.
function(npm_notices lockFile nodeModules)
  file(READ ${lockFile} lock)
  string(JSON count LENGTH "${lock}" packages)
  set(npm "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON key MEMBER "${lock}" packages ${i})
    if(key STREQUAL "")
      continue()
    endif()
    string(JSON dev ERROR_VARIABLE e GET "${lock}" packages "${key}" dev)
    string(JSON devOptional ERROR_VARIABLE e2 GET "${lock}" packages "${key}" devOptional)
    string(JSON peer ERROR_VARIABLE e3 GET "${lock}" packages "${key}" peer)
    if(dev STREQUAL "ON" OR devOptional STREQUAL "ON" OR peer STREQUAL "ON")
      continue()
    endif()
    list(APPEND npm "${key}")
  endforeach()
  list(SORT npm)
  foreach(key ${npm})
    string(REGEX REPLACE "^.*node_modules/" "" name "${key}")
    string(JSON version GET "${lock}" packages "${key}" version)
    string(REGEX REPLACE "^node_modules/" "" rel "${key}")
    file(GLOB licences "${nodeModules}/${rel}/LICEN[CS]E*" "${nodeModules}/${rel}/licen[cs]e*"
         "${nodeModules}/${rel}/License*")
    if(licences)
      list(GET licences 0 licenceFile)
      file(READ "${licenceFile}" licence)
    else()
      # The packages are not installed here (a build without them): the
      # lock's licence name stands in for the text.
      string(JSON spdx ERROR_VARIABLE e GET "${lock}" packages "${key}" license)
      set(licence "Licensed under ${spdx}.")
    endif()
    notice("${name}" "${version}" "${licence}")
  endforeach()
  set(text "${text}" PARENT_SCOPE)
endfunction()

# The npm packages built into the pages.
npm_notices(${LOCK} ${NODE_MODULES})

# The WhatsApp link's bridge, a separate program that Pellistan starts: its
# packages (its Signal library among them, under the GPL-3.0) and its Node
# runtime.
if(DEFINED BRIDGE_LOCK AND EXISTS "${BRIDGE_LOCK}")
  set(text "${text}The WhatsApp link's bridge, a separate program that Pellistan runs, includes the software listed below; their licences follow.\n\n")
  npm_notices(${BRIDGE_LOCK} ${BRIDGE_NODE_MODULES})
endif()

file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
