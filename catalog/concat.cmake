# Joins the catalog parts into one message file.
file(WRITE ${OUT} "")
foreach(p ${PARTS})
  file(READ ${p} text)
  file(APPEND ${OUT} "${text}")
endforeach()
