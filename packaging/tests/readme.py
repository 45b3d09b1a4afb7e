"""The README's snippets by name: each fenced block follows a comment that names it,

    <!-- snippet: NAME -->
    ```LANGUAGE
    ...
    ```

so that the tests can run each as written, or check it another way.
"""

import re

_NAMED = re.compile(r"<!-- snippet: ([\w-]+) -->\n```(\w*)\n(.*?)\n```\n", re.S)


def Snippets(text):
    """{name: (language, body)} for the named blocks of `text`; raises ValueError when a block
    has no name or two share one."""
    snippets = {}
    for match in _NAMED.finditer(text):
        name, language, body = match.groups()
        if name in snippets:
            raise ValueError(f"two snippets are named {name}")
        snippets[name] = (language, body)
    # Every fence that opens a block must be one of those.
    opening = 0
    inside = False
    for line in text.splitlines():
        if line.startswith("```"):
            if not inside:
                opening += 1
            inside = not inside
    if opening != len(snippets):
        raise ValueError(f"{opening} blocks in the README, {len(snippets)} of them named")
    return snippets
