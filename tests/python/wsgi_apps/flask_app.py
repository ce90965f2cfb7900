from flask import Flask, jsonify, make_response, request

app = Flask(__name__)


@app.get("/")
def index():
    return "hello"


@app.get("/items/<int:item_id>")
def item(item_id):
    return jsonify(id=item_id, q=request.args.get("q"))


@app.post("/json")
def echo_json():
    data = request.get_json()
    return jsonify(received=data, length=request.content_length)


@app.get("/cookies")
def cookies():
    resp = make_response("cookies")
    resp.set_cookie("a", "1")
    resp.set_cookie("b", "2")
    return resp


@app.post("/upload")
def upload():
    body = request.get_data()
    return jsonify(size=len(body), head=body[:10].decode(), chunked=request.headers.get("Transfer-Encoding"))


@app.get("/héllo wörld")
def non_ascii():
    return "unicode route"


@app.get("/fail")
def fail():
    raise RuntimeError("flask handler failed")
