# cmake -DREADME=... -DSOURCE=... -P readme_shows.cmake: fails unless README
# holds SOURCE whole as a C code block.
file(READ ${README} readme)
file(READ ${SOURCE} source)
string(FIND "${readme}" "```c\n${source}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${SOURCE} as it is")
endif()
