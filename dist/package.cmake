# Packs the release archive from the linked mod library; the dist target runs it with cmake -P.
# -DOBJCOPY=<mingw objcopy> -DLIBRARY=<linked Oakhollow.dll> -DFOLDER=<where the archive is laid out>
# -DARCHIVE=<zip file name>. Oakhollow-README.txt must already be in FOLDER.
cmake_minimum_required(VERSION 3.25)

set(library ${FOLDER}/mods/Oakhollow.dll)
file(MAKE_DIRECTORY ${FOLDER}/mods)
file(REMOVE ${FOLDER}/${ARCHIVE} ${FOLDER}/SHA256SUMS)

# The debug information goes to a file of its own, and the shipped library keeps only a link to it
# (its name and checksum), which debuggers follow when the file lies beside the library.
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${LIBRARY} ${library}.debug COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --strip-all ${LIBRARY} ${library} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --add-gnu-debuglink=Oakhollow.dll.debug Oakhollow.dll
                WORKING_DIRECTORY ${FOLDER}/mods COMMAND_ERROR_IS_FATAL ANY)

# Paths inside the archive are relative to the game's folder, which is where players unpack it.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ARCHIVE} --format=zip Oakhollow-README.txt mods/Oakhollow.dll
                WORKING_DIRECTORY ${FOLDER} COMMAND_ERROR_IS_FATAL ANY)

# The format of sha256sum, so that "sha256sum -c SHA256SUMS" checks a download.
file(SHA256 ${FOLDER}/${ARCHIVE} hash)
file(WRITE ${FOLDER}/SHA256SUMS "${hash}  ${ARCHIVE}\n")

file(SIZE ${FOLDER}/${ARCHIVE} size)
message("${FOLDER}/${ARCHIVE}, ${size} bytes:")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tvf ${ARCHIVE} WORKING_DIRECTORY ${FOLDER} COMMAND_ERROR_IS_FATAL ANY)
