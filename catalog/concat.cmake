# Joins the catalog parts into one message file; PARTS is a |-separated list.
string(REPLACE "|" ";" parts "${PARTS}")
file(WRITE ${OUT} "")
foreach(p ${parts})
  file(READ ${p} text)
  file(APPEND ${OUT} "${text}")
endforeach()
