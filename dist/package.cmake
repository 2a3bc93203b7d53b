# Packs the release archive from the linked mod library; the dist target runs it with cmake -P.
# -DOBJCOPY=<mingw objcopy> -DLIBRARY=<linked Oakhollow.dll> -DFOLDER=<where the archive is laid out>
# -DARCHIVE=<zip file name> -DZIP=<oakhollow-zip> -DSTAMP=<source stamp> and, for BUILDINFO,
# -DVERSION=<mod version> -DCXX=<compiler> -DJSON_VERSION=<nlohmann::json version>.
# Oakhollow-README.txt must already be in FOLDER.
cmake_minimum_required(VERSION 3.25)

set(library ${FOLDER}/mods/Oakhollow.dll)
file(MAKE_DIRECTORY ${FOLDER}/mods)
file(REMOVE ${FOLDER}/${ARCHIVE} ${FOLDER}/SHA256SUMS ${FOLDER}/BUILDINFO)

# Every time in the release is the source date epoch: objcopy stamps the images it writes with
# SOURCE_DATE_EPOCH (or with the time it runs), and so do string(TIMESTAMP) and the packer.
file(STRINGS ${STAMP} stamp)
list(GET stamp 0 epoch)
list(GET stamp 1 commit)
set(ENV{SOURCE_DATE_EPOCH} ${epoch})

# The debug information goes to a file of its own, and the shipped library keeps only a link to it
# (its name and checksum), which debuggers follow when the file lies beside the library.
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${LIBRARY} ${library}.debug COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --strip-all ${LIBRARY} ${library} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --add-gnu-debuglink=Oakhollow.dll.debug Oakhollow.dll
                WORKING_DIRECTORY ${FOLDER}/mods COMMAND_ERROR_IS_FATAL ANY)

# Paths inside the archive are relative to the game's folder, which is where players unpack it.
execute_process(COMMAND ${ZIP} ${FOLDER}/${ARCHIVE} ${epoch} ${FOLDER} Oakhollow-README.txt mods/Oakhollow.dll
                COMMAND_ERROR_IS_FATAL ANY)

# The format of sha256sum, so that "sha256sum -c SHA256SUMS" checks a download.
file(SHA256 ${FOLDER}/${ARCHIVE} hash)
file(WRITE ${FOLDER}/SHA256SUMS "${hash}  ${ARCHIVE}\n")

# What anyone needs to build the same bytes: the source and the tools that made them.
function(first_line_of_output variable)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\n.*" "" output "${output}")
    set(${variable} "${output}" PARENT_SCOPE)
endfunction()
first_line_of_output(compiler ${CXX} --version)
first_line_of_output(binutils ${OBJCOPY} --version)
first_line_of_output(packer ${ZIP} --version)
# The compiler names itself by its major version only; Debian's package versions say exactly.
set(packages g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 cmake nlohmann-json3-dev
             zlib1g-dev)
set(debian "")
find_program(DPKG_QUERY dpkg-query)
if(DPKG_QUERY)
    execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Package}=\${Version}\n ${packages} OUTPUT_VARIABLE installed
                    ERROR_QUIET)
    string(STRIP "${installed}" installed)
    string(REPLACE "\n" ", " installed "${installed}")
    set(debian "Debian packages: ${installed}\n")
endif()
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S UTC" UTC)
file(WRITE ${FOLDER}/BUILDINFO
     "Oakhollow ${VERSION}, ${ARCHIVE}\n"
     "commit: ${commit}\n"
     "SOURCE_DATE_EPOCH: ${epoch} (${date})\n"
     "compiler: ${compiler}\n"
     "binutils: ${binutils}\n"
     "CMake: ${CMAKE_VERSION}\n"
     "nlohmann::json: ${JSON_VERSION}\n"
     "archive packer: ${packer}\n"
     "${debian}")

file(SIZE ${FOLDER}/${ARCHIVE} size)
message("${FOLDER}/${ARCHIVE}, ${size} bytes:")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tvf ${ARCHIVE} WORKING_DIRECTORY ${FOLDER} COMMAND_ERROR_IS_FATAL ANY)
