' A minimal companion for Windows. Install it next to the program, named after it with the
' extension .vbs (upload.vbs for upload.exe). For the browser hand-off, map .vbs to CGI in the
' web server with the console script host as the interpreter, for IIS:
'   C:\Windows\System32\cscript.exe //NoLogo "%s" %s
'
' After a browser upload the program's redirect brings the browser here with the query
'   file=<percent-encoded file name>&key=<percent-encoded six-digit key>
' and the uploaded bytes wait next to this script as upload_<key>.dat. Started from a command
' line, the program runs  cscript.exe "...\upload.vbs" "<file name>" <key>.
'
' This one only shows what it received. A real companion moves the kept copy to where the site
' wants it (the program never deletes it) and does its work there.
Option Explicit

Const HEX_DIGITS = "0123456789ABCDEF"
Dim fso, env, here, base
Set fso = CreateObject("Scripting.FileSystemObject")
Set env = CreateObject("WScript.Shell").Environment("PROCESS")
here = fso.GetParentFolderName(WScript.ScriptFullName)
base = fso.GetBaseName(WScript.ScriptFullName)

' The key names a file next to this script: accept exactly six digits and nothing else.
Function ValidKey(key)
  Dim pattern
  Set pattern = New RegExp
  pattern.Pattern = "^[0-9]{6}$"
  ValidKey = pattern.Test(key)
End Function

Function SizeOf(key)
  Dim kept
  kept = fso.BuildPath(here, base & "_" & key & ".dat")
  If fso.FileExists(kept) Then
    SizeOf = fso.GetFile(kept).Size & " bytes"
  Else
    SizeOf = "no kept copy"
  End If
End Function

' The value of two hexadecimal digits, or -1 when text is not two such digits.
Function HexValue(text)
  Dim high, low
  HexValue = -1
  If Len(text) <> 2 Then Exit Function
  high = InStr(HEX_DIGITS, UCase(Left(text, 1)))
  low = InStr(HEX_DIGITS, UCase(Right(text, 1)))
  If high > 0 And low > 0 Then HexValue = (high - 1) * 16 + low - 1
End Function

' Two hexadecimal digits for a byte value.
Function HexByte(code)
  HexByte = Mid(HEX_DIGITS, code \ 16 + 1, 1) & Mid(HEX_DIGITS, code Mod 16 + 1, 1)
End Function

' The value of one query parameter with its %XX escapes decoded, as two hexadecimal digits per
' byte (a form that no code page can change).
Function ParamBytes(query, name)
  Dim pair, value, i, code, out
  For Each pair In Split(query, "&")
    If Left(pair, Len(name) + 1) = name & "=" Then
      value = Mid(pair, Len(name) + 2)
      i = 1
      Do While i <= Len(value)
        code = -1
        If Mid(value, i, 1) = "%" Then code = HexValue(Mid(value, i + 1, 2))
        If code >= 0 Then
          i = i + 3
        Else
          code = Asc(Mid(value, i, 1)) And 255
          i = i + 1
        End If
        out = out & HexByte(code)
      Loop
      ParamBytes = out
      Exit Function
    End If
  Next
  ParamBytes = ""
End Function

' One character as HTML: printable ASCII as it is, anything else as a character reference.
Function HtmlChar(code)
  HtmlChar = "&#" & code & ";"
  If code >= 32 And code < 127 Then
    If InStr("&<>""", Chr(code)) = 0 Then HtmlChar = Chr(code)
  End If
End Function

' The characters that windows-1252 gives the bytes 128 to 159; 0 where it defines none, which
' are taken as Latin-1.
Dim WINDOWS_1252
WINDOWS_1252 = Array(&H20AC, 0, &H201A, &H192, &H201E, &H2026, &H2020, &H2021, &H2C6, &H2030, _
  &H160, &H2039, &H152, 0, &H17D, 0, 0, &H2018, &H2019, &H201C, &H201D, &H2022, &H2013, &H2014, _
  &H2DC, &H2122, &H161, &H203A, &H153, 0, &H17E, &H178)

' The length of the UTF-8 sequence that starts at byte i, with its character in code; 0 when
' no valid sequence starts there.
Function Utf8At(bytes, count, i, code)
  Dim b, need, j
  b = ByteAt(bytes, i)
  need = -1
  If b < &H80 Then need = 0 : code = b
  If b >= &HC2 And b <= &HDF Then need = 1 : code = b And &H1F
  If b >= &HE0 And b <= &HEF Then need = 2 : code = b And &H0F
  If b >= &HF0 And b <= &HF4 Then need = 3 : code = b And &H07
  Utf8At = 0
  If need < 0 Or i + need > count Then Exit Function
  For j = 1 To need
    If (ByteAt(bytes, i + j) And &HC0) <> &H80 Then Exit Function
    code = code * 64 + (ByteAt(bytes, i + j) And &H3F)
  Next
  Utf8At = need + 1
End Function

Function Windows1252(b)
  Windows1252 = b
  If b >= 128 And b <= 159 Then
    If WINDOWS_1252(b - 128) <> 0 Then Windows1252 = WINDOWS_1252(b - 128)
  End If
End Function

' Byte values as HTML text: valid UTF-8 as its characters; a name that is not valid UTF-8 came
' from a page without a charset in the browser's legacy code page and is read as windows-1252.
' Non-ASCII characters become character references and the HTML-special characters are
' escaped, so the output is plain ASCII that the console's code page cannot change.
Function BytesToHtml(bytes)
  Dim count, i, n, code, valid, out
  count = Len(bytes) \ 2
  valid = True
  i = 1
  Do While i <= count
    n = Utf8At(bytes, count, i, code)
    If n = 0 Then valid = False : Exit Do
    i = i + n
  Loop
  i = 1
  Do While i <= count
    If valid Then
      n = Utf8At(bytes, count, i, code)
    Else
      n = 1
      code = Windows1252(ByteAt(bytes, i))
    End If
    out = out & HtmlChar(code)
    i = i + n
  Loop
  BytesToHtml = out
End Function

Function ByteAt(bytes, position)
  ByteAt = HexValue(Mid(bytes, 2 * position - 1, 2))
End Function

' Each line of the answer, followed by CR LF.
Sub Answer(lines)
  Dim line
  For Each line In lines
    WScript.Echo line
  Next
End Sub

Dim query, fileName, key
If env("REQUEST_METHOD") = "" Then
  ' Command line: file name and key as arguments.
  If WScript.Arguments.Count < 2 Then WScript.Quit 2
  If Not ValidKey(WScript.Arguments(1)) Then WScript.Quit 2
  WScript.Echo "received " & WScript.Arguments(0) & " as key " & WScript.Arguments(1) & ": " & _
               SizeOf(WScript.Arguments(1))
  WScript.Quit 0
End If

query = env("QUERY_STRING")
fileName = BytesToHtml(ParamBytes(query, "file"))
key = BytesToHtml(ParamBytes(query, "key"))
If Not ValidKey(key) Then
  Answer Array("Status: 400 Bad Request", "Content-Type: text/plain", "", "No valid key.")
  WScript.Quit 0
End If

Answer Array("Content-Type: text/html; charset=us-ascii", "", _
  "<!DOCTYPE html>", _
  "<html><head><title>Upload received</title></head><body>", _
  "<h1>Upload received</h1>", _
  "<table>", _
  "<tr><th>File name</th><td id=""file"">" & fileName & "</td></tr>", _
  "<tr><th>Key</th><td id=""key"">" & key & "</td></tr>", _
  "<tr><th>Size</th><td id=""size"">" & SizeOf(key) & "</td></tr>", _
  "</table>", _
  "<p>The file is kept next to the program as " & base & "_" & key & ".dat.</p>", _
  "</body></html>")
