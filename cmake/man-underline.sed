# scdoc leaves an underlined word that follows a bold one straight away
# ("*-e*_oid_", a switch and its argument) as plain text with its
# underscores: underline it in the page as its source means.
s/\\fR_([A-Za-z][A-Za-z0-9-]*)_([^A-Za-z0-9_]|$)/\\fR\\fI\1\\fR\2/g
