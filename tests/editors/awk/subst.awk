BEGIN {
S["LTLIBOBJS"]=""
S["LIBOBJS"]=""
S["CC"]="gcc"
S["CFLAGS"]="-g -O2"
S["DEFS"]="-DPACKAGE_NAME=\\\"demo\\\" -DPACKAGE_TARNAME=\\\"demo\\\" -DPACKAGE_VERSION=\\\"1.0\\\" -DPACKA"\
"GE_STRING=\\\"demo\\ 1.0\\\" -DPACKAGE_BUGREPORT=\\\"\\\" -DPACKAGE_URL=\\\"\\\""
S["prefix"]="/usr/local"
S["exec_prefix"]="${prefix}"
S["SHELL"]="/bin/sh"
F["frag"]="frag.in"
  for (key in S) S_is_set[key] = 1
  FS = ""

}
{
  line = $ 0
  nfields = split(line, field, "@")
  substed = 0
  len = length(field[1])
  for (i = 2; i < nfields; i++) {
    key = field[i]
    keylen = length(key)
    if (S_is_set[key]) {
      value = S[key]
      line = substr(line, 1, len) "" value "" substr(line, len + keylen + 3)
      len += length(value) + length(field[++i])
      substed = 1
    } else
      len += 1 + keylen
  }
  if (nfields == 3 && !substed) {
    key = field[2]
    if (F[key] != "" && line ~ /^[	 ]*@.*@[	 ]*$/) {
      while ((getline line < F[key]) > 0)
        print line
      close(F[key])
      next
    }
  }

  print line
}
