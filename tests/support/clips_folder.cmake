# Empties the tests' clip folder: made afresh with -DMAKE=ON, else removed.
file(REMOVE_RECURSE ${DIR})
if(MAKE)
  file(MAKE_DIRECTORY ${DIR})
endif()
