"""The workspace's pages: a root page with the close question and test links,
and a page that embeds a frame of its own origin."""
import html

_STYLE = """
html,body{margin:0;background:#06110E;color:#D8E6DF;font:16px/1.5 sans-serif}
main{max-width:760px;margin:48px auto;padding:0 24px}
h1{font-weight:600;color:#F1F6F3}
a{color:#7FD1AE}
#close-ask{position:fixed;inset:0;background:rgba(0,0,0,.6);display:flex;
  align-items:center;justify-content:center}
#close-ask[hidden]{display:none}
#close-ask div{background:#10241E;padding:24px 28px;border-radius:10px;max-width:440px}
button{margin:12px 8px 0 0;padding:6px 14px}
"""

# ids are what the link-click tests look for.
_LINKS = [
    ("link-outside", "https://example.org/outside", "<span>outside</span> link"),
    ("link-outside-upper", "HTTPS://EXAMPLE.ORG/UPPER", "outside link, capital scheme"),
    ("link-userinfo", "http://127.0.0.1:1@evil.example/", "userinfo trap"),
    ("link-loopback", "http://127.0.0.1:{port}/page2", "loopback link"),
    ("link-localhost", "http://localhost:{port}/page2", "localhost link"),
    ("link-relative", "/page2", "relative link"),
    ("link-fragment", "#section", "fragment link"),
    ("link-scheme-relative", "//example.org/x", "scheme-relative link"),
    ("link-mailto", "mailto:someone@example.org", "mail link"),
]

# Records the ids of the links the page's own listeners saw clicked.
_CLICKS = """
  window.__pageClicks = [];
  document.addEventListener('click', function(e){
    var a = e.target.closest && e.target.closest('a');
    window.__pageClicks.push(a ? a.id : '');
  });
"""

_SCRIPT = """
(function(){""" + _CLICKS + """
  function post(path){
    return fetch(path, {method:'POST', credentials:'same-origin'}).catch(function(){});
  }
  var ask = document.getElementById('close-ask');
  // The server may answer for the user (a test switch): close the dialog then.
  function follow(){
    if (ask.hidden) return;
    fetch('/__test/state').then(function(r){ return r.json(); }).then(function(s){
      if (s.choice) ask.hidden = true; else setTimeout(follow, 300);
    }).catch(function(){});
  }
  window.__twAskClose = function(){
    ask.hidden = false;
    post('/__test/ask-ack').then(follow);
  };
  ask.querySelectorAll('button').forEach(function(b){
    b.addEventListener('click', function(){
      ask.hidden = true;
      post('/__test/ask-answer?choice=' + encodeURIComponent(b.dataset.choice));
    });
  });
  // Tells the tests that the page and its hook are in place.
  post('/__test/loaded');
})();
"""


def root(port, pid, signed_in):
    links = "\n".join(
        f'<li><a id="{i}" href="{html.escape(href.format(port=port))}">{label}</a></li>'
        for i, href, label in _LINKS)
    who = "signed in" if signed_in else "not signed in"
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora Workspace</title>
<style>{_STYLE}</style></head>
<body><main>
<h1>Velmora workspace</h1>
<p>Stand-in server on port {port}, process {pid}: <span id="session">{who}</span>.</p>
<ul id="links">
{links}
</ul>
<p id="section">Section</p>
</main>
<div id="close-ask" hidden><div>
<p>The workspace is still indexing. Keep it running in the background after the window closes?</p>
<button data-choice="keep">Keep running</button>
<button data-choice="stop">Stop it</button>
<button data-choice="cancel">Cancel</button>
</div></div>
<script>{_SCRIPT}</script>
</body></html>
"""


def second(port):
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora Workspace — page 2</title>
<style>{_STYLE}</style></head>
<body><main><h1>Page 2</h1><p><a id="home" href="/">Back</a> (port {port})</p></main></body></html>
"""


def framed(port):
    """An outside link on the page and another inside an embedded frame."""
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora Workspace — framed</title>
<style>{_STYLE} iframe{{width:100%;height:160px;border:1px solid #7FD1AE}}</style></head>
<body><main><h1>Framed (port {port})</h1>
<p><a id="link-outside" href="https://example.org/outside-of-the-frame">outside link</a></p>
<iframe id="frame" src="/frame"></iframe>
</main><script>{_CLICKS}</script></body></html>
"""


def frame():
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>frame</title><style>{_STYLE}</style></head>
<body><p><a id="framed-outside" href="https://example.org/inside-the-frame"><span>outside link in a frame</span></a></p>
<script>{_CLICKS}</script></body></html>
"""
