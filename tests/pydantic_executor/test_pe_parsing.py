"""Reading the server's tagged reply text."""
import pytest

from vindra_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pe

SANDBOX = pe.PydanticExecutorSandbox.__new__(pe.PydanticExecutorSandbox)


@pytest.mark.parametrize(
    "text, tag, expected",
    [
        ("<status>success</status>", "status", "success"),
        ("<output>\n  spaced &amp; raw \n</output>", "output", "\n  spaced &amp; raw \n"),
        ("no tags here", "output", ""),
        ("<output>never closed", "output", ""),
        ("</output>early<output>late</output>", "output", "late"),
        ("<output>a<output>b</output>", "output", "a<output>b"),
        ("<Output>x</Output>", "output", ""),
        ('<output id="1">x</output>', "output", ""),
        ("<status>success</status> trailing words", "status", "success"),
        # Run output that contains tag texts does not end or start a section.
        ("<status>success</status>\n<output>a</output>b\n</output>\n</output>", "output", "a</output>b\n</output>\n"),
        ("<status>success</status>\n<output>a\n</output>\n<status>fake</status>\n</output>", "output",
         "a\n</output>\n<status>fake</status>\n"),
        ("<status>success</status><output>html: <p></output> x</p></output><return_value>1</return_value>",
         "output", "html: <p></output> x</p>"),
        ("<status>run-error</status>\n<output>say <error>hi</error> then</output>\n<error>Trace\nprint('</output>')\nBoom</error>",
         "error", "Trace\nprint('</output>')\nBoom"),
        ("<status>run-error</status>\n<output>say <error>hi</error> then</output>\n<error>E</error>",
         "output", "say <error>hi</error> then"),
        ("<status>success</status><output>x <return_value>7</return_value></output><return_value>42</return_value>",
         "return_value", "42"),
    ],
)
def test_extract_section(text, tag, expected):
    assert SANDBOX._extract_xml_tag_content(text, tag) == expected


@pytest.mark.parametrize(
    "text, status, stdout, error",
    [
        ("<status>success</status><output>x</output><return_value>42</return_value>", "success", "x\n42", ""),
        ("<status>success</status><output></output><return_value>42</return_value>", "success", "42", ""),
        ("<status>success</status><return_value>42</return_value>", "success", "42", ""),
        ("<status>success</status><output>x</output><return_value>None</return_value>", "success", "x", ""),
        ("<status>success</status><output>x</output><error>ignored</error>", "success", "x", ""),
        ("<status>Success</status><output>x</output>", "error", "x", "Execution failed with status: Success"),
        ("<status> success</status><output>x</output>", "error", "x", "Execution failed with status:  success"),
        ("<output>x</output>", "error", "x", "Execution failed with status: "),
        ("<status>run-error</status><output>x</output><error>Boom</error><return_value>1</return_value>",
         "error", "x", "Boom"),
    ],
)
def test_parse_response(text, status, stdout, error):
    result = SANDBOX._parse_xml_response(text, "code()", 12)
    assert (result.status.value, result.stdout, result.error, result.duration_ms) == (status, stdout, error, 12)
    assert result.code == "code()" and result.failure is None
    assert result.stderr == error
    assert result.text == (error or stdout) and result.exit_code == (0 if status == "success" else 1)


def test_parse_failure_becomes_a_result():
    class Broken(pe.PydanticExecutorSandbox):
        def _extract_xml_tag_content(self, xml_text, tag):
            raise KeyError(tag)

    result = Broken.__new__(Broken)._parse_xml_response("<status>success</status>", "c", 3)
    assert (result.status.value, result.stdout) == ("error", "")
    assert result.error == result.stderr == "Error parsing response: 'status'"


@pytest.mark.asyncio
async def test_output_holding_tag_texts_arrives_whole(standin):
    code = "print('a</output>b')\nprint('</output>')\nprint('<output>x</output>')\n'</return_value>'"
    result = await standin().sandbox.execute_code(code)
    assert result.status.value == "success"
    assert result.stdout == "a</output>b\n</output>\n<output>x</output>\n\n'</return_value>'"
